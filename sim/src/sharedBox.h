#pragma once
// What the front end's connections share: the box, the faults, the command log, the sensor
// values and the stream, behind one mutex. The stream is started and stopped under it too, so
// that it always follows the latest command or register write.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivex/zembo/wire/registerFrame.h"
#include "zembo/sim/box.h"
#include "zembo/sim/simulator.h"
#include "zembo/sim/streamGenerator.h"

namespace zembo::sim {

/// What the command port does with one line.
struct CommandOutcome {
  std::optional<std::string> answer;  // nullopt: say nothing
  CommandFaults faults;               // as they were for this line
};

/// What the sensor server does with one request.
struct SensorOutcome {
  bool silent = false;
  std::string record;
  int segments = 1;  // pieces the record goes out in
};

class SharedBox {
 public:
  SharedBox(const BoxSettings& settings, Faults faults, std::string temperature,
            std::string humidity);

  /// Logs the line and answers it, as the command faults say.
  CommandOutcome Command(const std::string& line);
  /// Stores and logs the write and follows the stream; true when it is to be acknowledged.
  bool WriteRegister(const kivex::zembo::RegisterWrite& write);
  SensorOutcome SensorRequest() const;

  Faults GetFaults() const;
  void SetFaults(const Faults& faults);
  void SetSensorValues(std::string temperature, std::string humidity);

  std::vector<std::string> CommandLog() const;
  void ClearCommandLog();
  std::uint32_t Register(std::uint32_t address) const;
  std::vector<kivex::zembo::RegisterWrite> RegisterLog() const;
  void ClearRegisterLog();
  CameraState Camera() const;

  sim::StreamStats StreamStats() const;
  bool Streaming() const;
  std::optional<StreamPlan> CurrentStreamPlan() const;
  void StopStream(std::string_view reason);
  /// The box as after power-up: stream stopped, registers cleared, the camera back at its
  /// full frame, starting frame rate and starting standby state. Faults and logs stay.
  void Restart();

 private:
  void LogCommandLocked(const std::string& line);
  std::string AnswerLocked(const std::string& line, const CommandFaults& lineFaults);
  void FollowStreamLocked(const StreamVerdict& verdict);
  void StartStreamLocked(const StreamPlan& plan);
  void StopStreamLocked(std::string_view reason);

  mutable std::mutex mutex;
  const BoxSettings boxSettings;
  Box box;
  std::deque<std::string> commandLog;
  Faults currentFaults;
  std::string sensorTemperature;
  std::string sensorHumidity;
  StreamGenerator generator;
  std::optional<StreamPlan> runningPlan;
};

}  // namespace zembo::sim
