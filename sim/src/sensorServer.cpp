#include "sensorServer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "kivex/zembo/wire/sensorRecord.h"
#include "log.h"
#include "service.h"

namespace zembo::sim {

namespace {

constexpr std::size_t kMaxSensorRequestBytes = 1024;
constexpr std::size_t kReceiveChunk = 4096;
constexpr auto kSegmentPause = std::chrono::milliseconds(20);  // between the pieces of a record

bool Receiving(io::IoStatus status) {
  return status == io::IoStatus::Ok || status == io::IoStatus::TimedOut;
}

// False when the connection ended or too many bytes came without a request.
bool AwaitRequest(int fd, const io::StopSignal& stop) {
  std::string request;
  while (request.find(kivex::zembo::kSensorRequest) == std::string::npos) {
    if (request.size() > kMaxSensorRequestBytes) {
      LogWarn(Log().sensor, "closing a sensor connection: no request in {} bytes", request.size());
      return false;
    }
    if (!Receiving(io::ReceiveSome(fd, request, kMaxSensorRequestBytes, &stop, kIdleWait))) {
      return false;
    }
  }
  return true;
}

// Reads and drops whatever comes until the client closes or the simulator stops.
void IgnoreUntilClosed(int fd, const io::StopSignal& stop) {
  std::string sink;
  while (Receiving(io::ReceiveSome(fd, sink, kReceiveChunk, &stop, kIdleWait))) {
    sink.clear();
  }
}

// Sends the record whole or in the fault's segments, a short pause apart.
bool SendRecord(int fd, const SensorOutcome& outcome, const io::StopSignal& stop) {
  const std::string_view record = outcome.record;
  const std::size_t pieces =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::max(outcome.segments, 1)), 1,
                              std::max<std::size_t>(record.size(), 1));
  std::size_t sent = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t end = record.size() * (i + 1) / pieces;
    if (i > 0 && !io::Pause(&stop, kSegmentPause)) {
      return false;
    }
    if (io::SendAll(fd, record.substr(sent, end - sent), &stop, kSendTimeout) != io::IoStatus::Ok) {
      return false;
    }
    sent = end;
  }
  return true;
}

}  // namespace

void ServeSensorConnection(io::UniqueFd fd, const io::StopSignal& stop, SharedBox& box) {
  if (!AwaitRequest(fd.get(), stop)) {
    return;
  }
  const SensorOutcome outcome = box.SensorRequest();
  if (outcome.silent) {
    IgnoreUntilClosed(fd.get(), stop);
    return;
  }
  if (SendRecord(fd.get(), outcome, stop)) {
    io::CloseGracefully(fd, &stop, kCloseLinger);
  }
}

}  // namespace zembo::sim
