#include "hvl/tcr/common/comAdptVrex.h"

#include <algorithm>
#include <mutex>

#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

namespace {

// Longer waits than this are taken as this: the nanosecond count must not overflow.
constexpr double kLongestWaitSeconds = 1e9;

std::chrono::nanoseconds WaitFromSeconds(double seconds) {
  if (!(seconds > 0.0)) {  // NaN too
    return std::chrono::nanoseconds::zero();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)));
}

}  // namespace

ComAdptVrex::ComAdptVrex() {
  SetClassName("hvl::tcr::common::ComAdptVrex");
}

ComAdptVrex::~ComAdptVrex() = default;

void ComAdptVrex::InitialiseUser() {
  TCR_TRACE_SCOPE(Logger());
  StreamSettings settings = Config::Instance().GetStreamSettings();
  std::string typeName;
  if (!HasDeviceProperty("DataType", typeName)) {
    typeName = Config::Instance().GetDeviceInfo("").dataType;
  }
  auto type = DataTypeFromName(typeName);
  if (!type) {
    type = DataTypeFromNameIgnoringCase(typeName);
  }
  settings.dataType = type;
  if (!type) {
    TCR_WARN(Logger(), "Stream data type '{}' is not a known sample type", typeName);
  }
  receiverSettings = settings;
}

std::unique_ptr<VrexTcrReceiver> ComAdptVrex::BuildReceiver() {
  const DeviceInfo info = Config::Instance().GetDeviceInfo("");
  const int packetSize = GetDeviceProperty<int>("MtuSize");
  if (packetSize < 0 || packetSize > 0xFFFF) {
    TCR_THROW("Device property \"MtuSize\" {} is not a packet size", packetSize);
  }
  return BuildReceiver(info.detectorWidth, info.detectorHeight, packetSize);
}

std::unique_ptr<VrexTcrReceiver> ComAdptVrex::BuildReceiver(int width, int height,
                                                            int packetSize) const {
  const StreamSettings& settings = receiverSettings;
  if (!settings.dataType) {
    TCR_THROW("No stream sample type: the stream settings name none");
  }
  return std::make_unique<VrexTcrReceiver>(settings.address, settings.interface, settings.port,
                                           *settings.dataType, width, height, settings.bufferFrames,
                                           static_cast<std::uint16_t>(packetSize),
                                           settings.extendedInfo, settings.topicId);
}

void ComAdptVrex::StartUser() {
  TCR_TRACE_SCOPE(Logger());
  std::unique_lock lock(receiverMutex);
  if (!receiver) {
    receiver = BuildReceiver();
  }
  receiver->Start();
  acqHandle = AcqHandle{++acquisitions, std::chrono::steady_clock::now()};
}

void ComAdptVrex::StopUser() {
  TCR_TRACE_SCOPE(Logger());
  {
    // Shared: stopping wakes a ReceiveUser that waits in the receiver under the same lock.
    std::shared_lock lock(receiverMutex);
    if (receiver) {
      receiver->Stop();
    }
  }
  std::unique_lock lock(receiverMutex);
  acqHandle.reset();
}

void ComAdptVrex::ReceiveUser(DataFrame& frame, bool& received, double timeout, bool& timedout) {
  TCR_TRACE_SCOPE(Logger());
  std::shared_lock lock(receiverMutex);
  if (!acqHandle) {
    TCR_THROW("No acquisition running");
  }
  if (!receiver) {
    TCR_THROW("No stream receiver installed");
  }
  received = receiver->Receive(frame, WaitFromSeconds(timeout));
  timedout = !received;
}

void ComAdptVrex::InstallReceiver(std::unique_ptr<VrexTcrReceiver> newReceiver) {
  TCR_TRACE_SCOPE(Logger());
  {
    std::unique_lock lock(receiverMutex);
    receiver.swap(newReceiver);
  }
  // newReceiver holds the replaced one now; it stops and goes when this returns.
}

bool ComAdptVrex::IsAcquiring() const {
  std::shared_lock lock(receiverMutex);
  return acqHandle.has_value();
}

std::optional<AcqHandle> ComAdptVrex::GetAcqHandle() const {
  std::shared_lock lock(receiverMutex);
  return acqHandle;
}

VrexTcrReceiver* ComAdptVrex::GetReceiver() const {
  std::shared_lock lock(receiverMutex);
  return receiver.get();
}

ReceiverStatistics ComAdptVrex::GetReceiverStatistics() const {
  std::shared_lock lock(receiverMutex);
  return receiver ? receiver->GetStatistics() : ReceiverStatistics{};
}

}  // namespace hvl::tcr::common
