/*
 * Joins the camera model and the register file into one box and turns every change into a verdict
 * about the stream. A command line goes to the camera, and the stream is re-planned only when the
 * camera reports a cropping change; a register write is stored and then always re-planned.
 * EvaluateStream builds sender settings from the camera's delivered frame, asks PlanFromRegisters
 * for a plan and holds back plans aimed off loopback. It remembers the last refused plan, so the
 * same refusal is reported as new only once.
 */
#include "zembo/sim/box.h"

#include <utility>

namespace zembo::sim {

namespace {

// Every detector line selected is the frame of no cropping at all; saying so keeps the plan
// equal, so that turning such a cropping on does not restart the stream.
std::vector<int> UnlessAll(std::vector<int> lines, int detectorLines) {
  // Example: cropping 1-640 on a 640-column detector with step 1 yields 640 lines, which come back
  // empty, exactly like an uncropped frame.
  if (lines.size() == static_cast<std::size_t>(detectorLines)) {
    lines.clear();
  }
  return lines;
}

bool StartProgrammed(const RegisterFile& registers) {
  return registers.Read64(reg::kStartSeconds) != 0 || registers.Read64(reg::kStartFraction) != 0;
}

}  // namespace

Box::Box(const BoxSettings& settings, LeapDatesSource leapDatesSource)
    : sourceAddress(settings.sourceAddress),
      sampleType(settings.sampleType),
      leapDates(std::move(leapDatesSource)),
      camera(settings.geometry, settings.framesPerSecond, settings.startOperational) {}

BoxReply Box::Execute(std::string_view line) {
  CommandResult result = camera.Execute(line);
  BoxReply reply{std::move(result.answer), std::nullopt};
  if (result.croppingChanged) {
    reply.stream = EvaluateStream();
  }
  return reply;
}

StreamVerdict Box::Write(const kivex::zembo::RegisterWrite& write) {
  registers.Write(write);
  return EvaluateStream();
}

SenderSettings Box::Sender() const {
  const CameraGeometry& geometry = camera.Geometry();
  SenderSettings sender;
  sender.sourceAddress = sourceAddress;
  sender.sampleType = sampleType;
  sender.detectorWidth = geometry.detectorWidth;
  sender.detectorHeight = geometry.detectorHeight;
  sender.columns = UnlessAll(camera.FrameColumns(), geometry.detectorWidth);
  sender.rows = UnlessAll(camera.FrameRows(), geometry.detectorHeight);
  return sender;
}

StreamVerdict Box::EvaluateStream() {
  // Leap dates are fetched only when a start time is programmed and a source was given; a zero
  // start means now and needs no conversion.
  const std::span<const double> leaps =
      StartProgrammed(registers) && leapDates ? leapDates() : std::span<const double>{};
  StreamDecision decision = PlanFromRegisters(registers, Sender(), leaps);
  if (!decision.plan) {
    return StreamVerdict{std::nullopt, std::move(decision.reason), std::nullopt};
  }
  if (!IsLoopbackAddress(decision.plan->destAddress)) {
    StreamVerdict verdict{std::nullopt, "destination not on loopback", std::nullopt};
    // A plan equal to the one refused last time leaves newlyRefused empty, so repeated writes do
    // not report the same refusal again.
    if (refusedPlan != decision.plan) {
      refusedPlan = decision.plan;
      verdict.newlyRefused = std::move(decision.plan);
    }
    return verdict;
  }
  return StreamVerdict{std::move(decision.plan), {}, std::nullopt};
}

}  // namespace zembo::sim
