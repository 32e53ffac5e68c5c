#include "hvl/tcr/common/comAdptVrex.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hvl/tcr/common/convert.h"
#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

namespace {

// Longer waits than this are taken as this: the nanosecond count must not overflow.
constexpr double kLongestWaitSeconds = 1e9;

// The device properties that name the box's stream sender: the address its streaming unit
// sends from, its source port and the tag it writes into every stream header. One the device
// does not define leaves that part open.
constexpr const char* kSenderAddressProperty = "ZemboVrexLocalIP";
constexpr const char* kSenderPortProperty = "ZemboVrexPort";
constexpr const char* kSenderTagProperty = "ZemboQuipaAppTag";

std::optional<std::string> OptionalProperty(ComAdptBase& adapter, const char* name) {
  std::string value;
  if (!adapter.HasDeviceProperty(name, value)) {
    return std::nullopt;
  }
  return value;
}

// As the box is programmed with it: the same conversion as the register write.
std::optional<int> IntegerProperty(ComAdptBase& adapter, const char* name) {
  const auto text = OptionalProperty(adapter, name);
  if (!text) {
    return std::nullopt;
  }
  try {
    return Convert<int>(*text);
  } catch (const std::logic_error&) {  // invalid_argument, out_of_range
    TCR_THROW("Device property \"{}\" '{}' is not an integer", name, *text);
  }
}

std::optional<std::uint32_t> SenderTag(ComAdptBase& adapter) {
  const auto tag = IntegerProperty(adapter, kSenderTagProperty);
  return tag ? std::optional(static_cast<std::uint32_t>(*tag)) : std::nullopt;
}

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

std::unique_ptr<VrexTcrReceiver> ComAdptVrex::BuildReceiver(int width, int height, int packetSize) {
  const StreamSettings& settings = receiverSettings;
  if (!settings.dataType) {
    TCR_THROW("No stream sample type: the stream settings name none");
  }
  auto built = std::make_unique<VrexTcrReceiver>(
      settings.address, settings.interface, settings.port, *settings.dataType, width, height,
      settings.bufferFrames, static_cast<std::uint16_t>(packetSize), settings.extendedInfo,
      settings.topicId, static_cast<std::uint64_t>(std::max(settings.bufferMiB, 0)));
  built->AcceptOnlyFrom(OptionalProperty(*this, kSenderAddressProperty).value_or(""),
                        IntegerProperty(*this, kSenderPortProperty).value_or(0), SenderTag(*this));
  return built;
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
    // Shared: stopping wakes a ReceiveUser that waits in the receiver under the same lock.
    std::shared_lock lock(receiverMutex);
    if (receiver) {
      receiver->Stop();
    }
  }
  std::unique_lock lock(receiverMutex);
  receiver.swap(newReceiver);
  // The replaced receiver goes under the lock: its port is free before any start can bind it
  // again (a start on another thread between the caller's stop and this call would otherwise
  // find the port still taken).
  newReceiver.reset();
  if (acqHandle) {
    receiver->Start();  // an acquisition started meanwhile goes on with the new receiver
  }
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
