#pragma once
// The box simulator's network front end: the command port (camera command line), the
// configuration port (handshake, register writes), the sensor server and the streaming unit,
// all on one IPv4 host, with fault knobs that provoke the adapter's error paths on purpose.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "zembo/sim/camera.h"
#include "zembo/sim/sampleType.h"
#include "zembo/sim/streamGenerator.h"

namespace zembo::sim {

/// Faults of the camera command port. Read for every command line, so they apply live.
struct CommandFaults {
  int closeAfterCommands = -1;  // close the connection after N commands answered (-1 = never)
  bool silent = false;          // read commands, answer nothing
  bool promptOnly = false;      // answer with the prompt alone
  int splitSegments = 1;        // send each reply in k segments (short pause between)
  bool byteByByte = false;      // send each reply one byte per send
  std::chrono::milliseconds replyDelay{0};
  bool oversizedReply = false;    // answer with more than 1024 bytes holding no prompt
  bool refuseStandbyOff = false;  // "set standby off" answered with an error (no "OK")
  // Commands whose first word is a key are answered with its text and not carried out, so the
  // camera may answer "NOT OK" to a set or control characters to a read.
  std::map<std::string, std::string> answers = {};
};

/// Faults of the configuration port.
struct ConfigFaults {
  bool dropAllAcks = false;                  // never acknowledge a register write
  std::set<std::uint32_t> dropAckAddresses;  // do not acknowledge writes to these addresses
  bool wrongHandshake = false;               // answer the handshake with wrong tokens
};

/// Faults of the sensor server.
struct SensorFaults {
  bool silent = false;    // accept, read, never answer
  int splitSegments = 1;  // send the record in k segments (short pause between)
};

struct Faults {
  CommandFaults command;
  ConfigFaults config;
  SensorFaults sensor;
  StreamFaults stream;
};

struct SimulatorOptions {
  std::string host = "127.0.0.1";  // dotted IPv4; also the stream's source address
  int commandPort = 0, configPort = 0, sensorPort = 0;  // 0 = ephemeral
  int detectorWidth = 640, detectorHeight = 512;
  int cameraColumns = 640, cameraRows = 512;  // cropping units across the detector
  SampleType sampleType = SampleType::UInt16;
  double framesPerSecond = 100.0;  // the camera's "fps" at start
  bool startOperational = false;   // camera starts "operational" not "standby"
  std::string temperature = "23.46", humidity = "41.20";  // sensor record values
  Faults faults;
};

/// "" when the options can be used, otherwise what is wrong with them.
std::string CheckOptions(const SimulatorOptions& options);

/// Longest command line (without its line feed) the command port reads; longer ones close.
inline constexpr std::size_t kMaxCommandLine = 4096;

class Simulator {
 public:
  /// Throws std::invalid_argument when CheckOptions finds a problem.
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();  // Stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// Binds and listens on every service and starts serving; throws std::runtime_error on
  /// failure (nothing is left listening then). A no-op while running.
  void Start();
  /// Closes every connection and listener, stops the stream, joins every thread; prompt even
  /// while replies are being delayed. Start may be called again afterwards (new ports when
  /// ephemeral).
  void Stop();
  bool Running() const;
  /// The box restarts as after a power cut: every connection closes, the stream stops, the
  /// registers are cleared and the camera is back at its full frame, its starting frame rate
  /// and its starting standby state. It listens again on the same ports; faults and logs stay.
  /// A no-op while stopped.
  void Restart();

  /// Bound ports (0 before Start).
  int CommandPort() const;
  int ConfigPort() const;
  int SensorPort() const;

  /// Every command line received, in order, without its line end.
  std::vector<std::string> CommandLog() const;
  void ClearCommandLog();
  /// 0 when never written.
  std::uint32_t Register(std::uint32_t address) const;
  /// Every register write, acknowledged or not, in order of arrival.
  std::vector<kivex::zembo::RegisterWrite> RegisterLog() const;
  void ClearRegisterLog();
  /// Snapshot of the camera.
  CameraState Camera() const;

  /// Thread-safe and live: the next command, write, request or datagram sees them.
  void SetFaults(const Faults& faults);
  Faults GetFaults() const;
  void SetSensorValues(std::string temperature, std::string humidity);

  sim::StreamStats StreamStats() const;
  bool Streaming() const;
  /// The plan being sent; nullopt while no stream runs.
  std::optional<StreamPlan> CurrentStreamPlan() const;

  /// Connections accepted so far on each port.
  std::size_t CommandConnections() const;
  std::size_t ConfigConnections() const;
  std::size_t SensorConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace zembo::sim
