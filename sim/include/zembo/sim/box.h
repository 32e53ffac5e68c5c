#pragma once
// The box without sockets or threads: the camera behind the command port, the register file
// behind the configuration port, and the stream the two of them ask the streaming unit for.
// The network front end holds one, feeds it what arrives, and starts or stops the stream as it
// says.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivex/zembo/wire/registerFrame.h"
#include "zembo/sim/camera.h"
#include "zembo/sim/registers.h"
#include "zembo/sim/sampleType.h"
#include "zembo/sim/streamGenerator.h"

namespace zembo::sim {

/// What the box is built with; everything else arrives through its ports.
struct BoxSettings {
  CameraGeometry geometry;
  double framesPerSecond = 100.0;  // the camera's at start
  bool startOperational = false;
  std::string sourceAddress = "127.0.0.1";  // the stream's, dotted IPv4
  SampleType sampleType = SampleType::UInt16;
};

/// The stream the box asks for after an input.
struct StreamVerdict {
  std::optional<StreamPlan> plan;  // nullopt: no stream
  std::string reason;              // why there is none
  /// The plan refused because it would leave loopback, set only when it differs from the plan
  /// refused before, so that each refusal is reported once.
  std::optional<StreamPlan> newlyRefused;
};

/// The camera's answer to one command line, and the stream when the line changed the frame.
struct BoxReply {
  std::string answer;                   // without the line end and prompt
  std::optional<StreamVerdict> stream;  // set after an accepted cropping command only
};

/// Not thread-safe: the front end locks.
class Box {
 public:
  /// The leap-second dates (POSIX seconds, ascending) that turn the programmed TAI start time
  /// into UTC. Asked only while a start time is programmed, so that a missing list is not
  /// reported for streams that start at once.
  using LeapDatesSource = std::function<std::span<const double>()>;

  /// Throws std::invalid_argument for a geometry that CheckGeometry refuses.
  Box(const BoxSettings& settings, LeapDatesSource leapDatesSource);

  BoxReply Execute(std::string_view line);
  /// Stores the write (every address holds what was last written) and says what the stream
  /// should be now.
  StreamVerdict Write(const kivex::zembo::RegisterWrite& write);

  const CameraModel& Camera() const { return camera; }
  const RegisterFile& Registers() const { return registers; }
  void ClearRegisterLog() { registers.ClearLog(); }

 private:
  SenderSettings Sender() const;
  StreamVerdict EvaluateStream();

  std::string sourceAddress;
  SampleType sampleType;
  LeapDatesSource leapDates;
  CameraModel camera;
  RegisterFile registers;
  std::optional<StreamPlan> refusedPlan;  // the latest plan refused for its destination
};

}  // namespace zembo::sim
