#include "sensorServer.h"

#include <string>

#include "kivex/zembo/wire/sensorRecord.h"
#include "log.h"
#include "service.h"

namespace zembo::sim {

namespace {

constexpr std::size_t kMaxSensorRequestBytes = 1024;
constexpr std::size_t kReceiveChunk = 4096;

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
  // The client reads once: the record goes out in one send.
  if (io::SendAll(fd.get(), outcome.record, &stop, kSendTimeout) == io::IoStatus::Ok) {
    io::CloseGracefully(fd, &stop, kCloseLinger);
  }
}

}  // namespace zembo::sim
