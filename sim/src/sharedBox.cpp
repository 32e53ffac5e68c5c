/*
 * Serialises everything the front end's connections do to the simulated box behind one mutex: each
 * public method takes it, and the helpers ending in Locked expect it held. A command line goes
 * into a bounded log and then stays unanswered, gets an answer set by the command faults, or is
 * run by the box. Register writes and box replies that carry a stream verdict go through
 * FollowStreamLocked, which starts, restarts or stops the generator under the same lock.
 */
#include "sharedBox.h"

#include <exception>
#include <optional>
#include <utility>

#include "kivex/zembo/wire/sensorRecord.h"
#include "leapSeconds.h"
#include "log.h"

namespace zembo::sim {

namespace {

// Once the log holds 65536 lines, each new line drops the oldest.
constexpr std::size_t kMaxCommandLogEntries = 1 << 16;
constexpr std::string_view kRefusedStandbyOff = "Error: standby off refused";

// The whole word list must match, so "set standby off now" is not a standby-off line.
bool IsStandbyOff(const std::string& line) {
  return CommandWords(line) == std::vector<std::string>{"set", "standby", "off"};
}

}  // namespace

// The settings are kept so that Restart can build a fresh box. The generator gets the stream
// faults at once, so a stream started before any SetFaults already uses them.
SharedBox::SharedBox(const BoxSettings& settings, Faults faults, std::string temperature,
                     std::string humidity)
    : boxSettings(settings),
      box(settings, LeapDates),
      currentFaults(std::move(faults)),
      sensorTemperature(std::move(temperature)),
      sensorHumidity(std::move(humidity)) {
  generator.SetFaults(currentFaults.stream);
}

// The command faults are copied under the lock and returned with the answer, so the caller applies
// the same faults that shaped it even if SetFaults runs meanwhile. A silent line is still logged,
// but it never reaches the box and so changes no state.
CommandOutcome SharedBox::Command(const std::string& line) {
  std::lock_guard lock(mutex);
  LogCommandLocked(line);
  const CommandFaults lineFaults = currentFaults.command;
  if (lineFaults.silent) {
    return {std::nullopt, lineFaults};
  }
  std::string answer = AnswerLocked(line, lineFaults);
  LogTrace(Log().command, "answer '{}'", answer);
  return {std::move(answer), lineFaults};
}

void SharedBox::LogCommandLocked(const std::string& line) {
  if (commandLog.size() >= kMaxCommandLogEntries) {
    commandLog.pop_front();
  }
  commandLog.push_back(line);
  LogTrace(Log().command, "command '{}'", line);
}

// A refused standby-off comes before any answer override and never reaches the box. The box runs
// the line only when no override matches, and only then can the stream change.
std::string SharedBox::AnswerLocked(const std::string& line, const CommandFaults& lineFaults) {
  if (lineFaults.refuseStandbyOff && IsStandbyOff(line)) {
    return std::string(kRefusedStandbyOff);
  }
  // The longest run of leading words that has an answer: "set nloop" before "set".
  const auto words = CommandWords(line);
  std::string leading;
  std::optional<std::string> answer;
  // Each pass adds one word and a later match overwrites an earlier one. For "set nloop 4" with
  // overrides for "set" and "set nloop", the answer of "set nloop" wins.
  for (const auto& word : words) {
    leading += leading.empty() ? std::string(word) : " " + std::string(word);
    if (const auto found = lineFaults.answers.find(leading); found != lineFaults.answers.end()) {
      answer = found->second;
    }
  }
  if (answer) {
    return *answer;
  }
  BoxReply reply = box.Execute(line);
  if (reply.stream) {
    FollowStreamLocked(*reply.stream);
  }
  return std::move(reply.answer);
}

// The box stores the write and the stream is followed even when the acknowledgement is dropped, so
// a dropped ack hides only the reply, not its effect.
bool SharedBox::WriteRegister(const kivex::zembo::RegisterWrite& write) {
  std::lock_guard lock(mutex);
  const StreamVerdict verdict = box.Write(write);
  const bool acknowledge = !currentFaults.config.dropAllAcks &&
                           !currentFaults.config.dropAckAddresses.contains(write.address);
  LogDebug(Log().config, "register 0x{:04X} <- 0x{:08X}{}", write.address, write.value,
           acknowledge ? "" : " (not acknowledged)");
  FollowStreamLocked(verdict);
  return acknowledge;
}

// The record is formatted on every request from the values as they are now.
SensorOutcome SharedBox::SensorRequest() const {
  std::lock_guard lock(mutex);
  return {currentFaults.sensor.silent,
          kivex::zembo::FormatSensorRecord(sensorTemperature, sensorHumidity),
          currentFaults.sensor.splitSegments};
}

Faults SharedBox::GetFaults() const {
  std::lock_guard lock(mutex);
  return currentFaults;
}

void SharedBox::SetFaults(const Faults& faults) {
  std::lock_guard lock(mutex);
  currentFaults = faults;
  generator.SetFaults(faults.stream);
}

void SharedBox::SetSensorValues(std::string temperature, std::string humidity) {
  std::lock_guard lock(mutex);
  sensorTemperature = std::move(temperature);
  sensorHumidity = std::move(humidity);
}

std::vector<std::string> SharedBox::CommandLog() const {
  std::lock_guard lock(mutex);
  return {commandLog.begin(), commandLog.end()};
}

void SharedBox::ClearCommandLog() {
  std::lock_guard lock(mutex);
  commandLog.clear();
}

std::uint32_t SharedBox::Register(std::uint32_t address) const {
  std::lock_guard lock(mutex);
  return box.Registers().Read(address);
}

std::vector<kivex::zembo::RegisterWrite> SharedBox::RegisterLog() const {
  std::lock_guard lock(mutex);
  return box.Registers().Log();
}

void SharedBox::ClearRegisterLog() {
  std::lock_guard lock(mutex);
  box.ClearRegisterLog();
}

CameraState SharedBox::Camera() const {
  std::lock_guard lock(mutex);
  return box.Camera().State();
}

StreamStats SharedBox::StreamStats() const {
  std::lock_guard lock(mutex);
  return generator.Stats();
}

bool SharedBox::Streaming() const {
  std::lock_guard lock(mutex);
  return generator.Running();
}

std::optional<StreamPlan> SharedBox::CurrentStreamPlan() const {
  std::lock_guard lock(mutex);
  // A stream that ended on its own leaves runningPlan set, but no plan is reported while the
  // generator is not running.
  return generator.Running() ? runningPlan : std::nullopt;
}

void SharedBox::StopStream(std::string_view reason) {
  std::lock_guard lock(mutex);
  StopStreamLocked(reason);
}

// The stream is stopped before the box is replaced, so no frame follows a plan from the old
// registers. The faults and the command log are left as they are.
void SharedBox::Restart() {
  std::lock_guard lock(mutex);
  StopStreamLocked("box restarted");
  box = Box(boxSettings, LeapDates);
}

// A verdict without a plan always stops the stream. The warning is logged only for a destination
// the verdict marks as newly refused.
void SharedBox::FollowStreamLocked(const StreamVerdict& verdict) {
  if (!verdict.plan) {
    StopStreamLocked(verdict.reason);
    if (verdict.newlyRefused) {
      LogWarn(Log().stream, "not sending to {}:{}: the simulator sends to 127.0.0.0/8 only",
              verdict.newlyRefused->destAddress, verdict.newlyRefused->destPort);
    }
    return;
  }
  // A write that leaves the plan as it was must not restart the frame counters; a stream that
  // ended on its own is started again.
  if (runningPlan != verdict.plan || !generator.Running()) {
    StartStreamLocked(*verdict.plan);
  }
}

// A failure to start is logged, not thrown, so the command still gets its answer and the write its
// acknowledgement. runningPlan is cleared, so the next verdict with the same plan tries again.
void SharedBox::StartStreamLocked(const StreamPlan& plan) {
  try {
    generator.Start(plan);
    runningPlan = plan;
    LogInfo(Log().stream,
            "stream to {}:{}: {} packets of {} PDUs per frame every {} ns, topic {}, tag {}",
            plan.destAddress, plan.destPort, plan.packetsPerFrame, plan.pdusPerPacket,
            plan.period.count(), plan.topicId, plan.appTag);
  } catch (const std::exception& error) {
    runningPlan.reset();
    LogError(Log().stream, "cannot start the stream to {}:{}: {}", plan.destAddress, plan.destPort,
             error.what());
  }
}

// The generator is stopped only when something runs, so repeated stops log once. runningPlan is
// cleared in every case.
void SharedBox::StopStreamLocked(std::string_view reason) {
  if (runningPlan || generator.Running()) {
    generator.Stop();
    LogInfo(Log().stream, "stream stopped: {}", reason);
  }
  runningPlan.reset();
}

}  // namespace zembo::sim
