/*
 * Wraps the datagram-receiving engine for one stream of fixed-size frames. The constructor checks
 * address, port, sample type, frame size, packet size and pool memory, derives the payload per
 * packet and the packets per frame, and builds the engine from them. Start binds the engine, and
 * Receive hands each assembled frame to the caller with pixels in host byte order and counter and
 * timestamp set. Stop, also run by the destructor, logs the engine's totals, while AcceptOnlyFrom
 * and SetFrameTimeout adjust the running engine.
 */
#include "hvl/tcr/common/vrexTcrReceiver.h"

#include <arpa/inet.h>

#include <limits>
#include <stdexcept>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/receiver/datagramReceiver.h"

namespace hvl::tcr::common {

using kivex::zembo::kVrexOverhead;

namespace {

constexpr std::size_t kBatchDatagrams = 64;
constexpr std::chrono::nanoseconds kDefaultFrameTimeout = std::chrono::seconds(1);

log4cplus::Logger& Log() {
  static log4cplus::Logger logger = Logger("stream");
  return logger;
}

std::string SampleTypeText(DataType type) {
  const std::string_view name = DataTypeName(type);
  // A type missing from the table has an empty name, so it is shown by its numeric code.
  return name.empty() ? fmt::format("code {}", static_cast<int>(type)) : fmt::format("{}", name);
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A zero or negative timeout gives a deadline that has already been reached.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return now;
  }
  // Here now plus the timeout would overflow the clock, so for a very large timeout such as
  // nanoseconds::max() the deadline becomes the latest time point, one that never passes.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + timeout;
}

// Refuses a pool that would take more than `budgetMiB`: it is allocated whole at the first
// start, and too large a one takes the machine's memory instead of failing.
void CheckPoolBudget(std::uint64_t frames, std::uint64_t frameBytes, std::uint64_t budgetMiB) {
  using zembo::receiver::kMiB;
  if (zembo::receiver::PoolFitsBudget(frames, frameBytes, budgetMiB)) {
    return;
  }
  const std::uint64_t bytes = zembo::receiver::PoolBytes(frames, frameBytes);
  // Whole MiB rounded up: a pool needing 1.5 MiB is reported as 2.
  TCR_THROW(
      "Stream receiver pool of {} frames of {} bytes needs {} MiB, more than the stream buffer "
      "budget of {} MiB (stream.bufferMiB)",
      frames, frameBytes, bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0), budgetMiB);
}

}  // namespace

VrexTcrReceiver::VrexTcrReceiver(const std::string& bindAddress, const std::string& bindInterface,
                                 int bindPort, DataType pixelType, int width, int height,
                                 int poolFrames, std::uint16_t packetBytes,
                                 ExtendedInfoMode infoMode, int topic, std::uint64_t poolBudgetMiB)
    : address(bindAddress),
      interface(bindInterface),
      port(bindPort),
      sampleType(pixelType),
      frameWidth(width),
      frameHeight(height),
      bufferFrames(poolFrames),
      packetSize(packetBytes),
      extendedInfo(infoMode),
      topicId(topic) {
  in_addr parsed{};
  // inet_pton returns 1 only for valid dotted IPv4 text; both 0 and -1 lead to the throw.
  if (::inet_pton(AF_INET, bindAddress.c_str(), &parsed) != 1) {
    TCR_THROW("Stream receiver address '{}' is not a dotted IPv4 address", bindAddress);
  }
  if (bindPort < 0 || bindPort > 65535) {
    TCR_THROW("Stream receiver port {} is outside 0..65535", bindPort);
  }
  sampleBytes = DataTypeSize(pixelType);
  if (sampleBytes == 0) {
    TCR_THROW("Stream sample type {} has no sample size", SampleTypeText(pixelType));
  }
  if (width <= 0 || height <= 0) {
    TCR_THROW("Stream frame {} x {} has no pixels", width, height);
  }
  if (poolFrames < 2) {
    TCR_THROW("Stream receiver needs at least 2 buffer frames, not {}", poolFrames);
  }
  // The payload is the packet size less the fixed overhead, so the packet must be strictly larger
  // than that overhead.
  if (packetBytes <= kVrexOverhead) {
    TCR_THROW("Stream packet size {} leaves no payload: it must exceed the {} bytes of overhead",
              packetBytes, kVrexOverhead);
  }
  // Computed in 64 bits so the product cannot overflow int; 1024 x 1024 Int16 samples give 2097152
  // bytes.
  const std::uint64_t frameBytes = std::uint64_t(width) * std::uint64_t(height) * sampleBytes;
  const std::size_t payload = packetBytes - kVrexOverhead;
  // Every frame must split into whole payloads: 2097152 bytes with an 8192-byte payload gives 256
  // packets per frame, while an 8000-byte payload leaves a remainder and is refused.
  if (frameBytes % payload != 0) {
    TCR_THROW(
        "Stream payload of {} bytes (packet size {}) does not divide the {} bytes of a {} x {} "
        "{} frame",
        payload, packetBytes, frameBytes, width, height, SampleTypeText(pixelType));
  }
  // The packet count must fit the 32-bit value it is stored in.
  if (frameBytes / payload > std::numeric_limits<std::uint32_t>::max()) {
    TCR_THROW("Stream frame of {} bytes needs more packets of {} bytes than a header can count",
              frameBytes, payload);
  }
  // Checked before payloadBytes, packetsPerFrame or the engine are set, so an oversized pool
  // throws before the engine is built.
  CheckPoolBudget(static_cast<std::uint64_t>(poolFrames), frameBytes, poolBudgetMiB);
  payloadBytes = payload;
  packetsPerFrame = static_cast<std::uint32_t>(frameBytes / payload);
  zembo::receiver::StreamGeometry geometry;
  geometry.topicId = static_cast<std::uint32_t>(topic);
  geometry.payloadBytes = payloadBytes;
  geometry.packetsPerFrame = packetsPerFrame;
  geometry.poolFrames = static_cast<std::size_t>(poolFrames);
  geometry.frameTimeout = kDefaultFrameTimeout;
  geometry.batchDatagrams = kBatchDatagrams;
  engine = std::make_unique<zembo::receiver::DatagramReceiver>(geometry);
  TCR_DEBUG(Log(), "Stream receiver for {}:{}: {} x {} {} frames, {} packets of {} bytes",
            bindAddress, bindPort, width, height, SampleTypeText(pixelType), packetsPerFrame,
            payload);
}

VrexTcrReceiver::~VrexTcrReceiver() {
  Stop();
}

void VrexTcrReceiver::SetFrameTimeout(std::chrono::nanoseconds timeout) {
  engine->SetFrameTimeout(timeout);
}

void VrexTcrReceiver::AcceptOnlyFrom(const std::string& sourceAddress, int sourcePort,
                                     std::optional<std::uint32_t> appTag) {
  zembo::receiver::ExpectedSender sender;
  // An empty address leaves the sender address unset, but the port is still checked and set.
  if (!sourceAddress.empty()) {
    const auto parsed = zembo::receiver::ParseIpv4(sourceAddress);
    if (!parsed) {
      TCR_THROW("Stream sender address '{}' is not a dotted IPv4 address", sourceAddress);
    }
    sender.address = *parsed;
  }
  if (sourcePort < 0 || sourcePort > 65535) {
    TCR_THROW("Stream sender port {} is outside 0..65535", sourcePort);
  }
  sender.port = static_cast<std::uint16_t>(sourcePort);
  sender.appTag = appTag;
  engine->SetExpectedSender(sender);
  TCR_DEBUG(Log(), "Stream receiver for {}:{} takes the datagrams of {}", address, port,
            zembo::receiver::ExpectedSenderText(sender));
}

void VrexTcrReceiver::Start() {
  TCR_TRACE_SCOPE(Log());
  std::optional<zembo::receiver::BoundSocket> bound;
  try {
    // A runtime_error from the engine is rethrown as the framework exception with the same text.
    bound = engine->Start(address, interface, port);
  } catch (const std::runtime_error& error) {
    TCR_THROW("{}", error.what());
  }
  // Nothing is logged when the engine reports no bound socket.
  if (bound) {
    TCR_INFO(Log(), "Stream receiver bound to {}:{}{}, receive buffer {} bytes", address,
             bound->port, interface.empty() ? "" : " on " + interface, bound->receiveBufferBytes);
  }
}

void VrexTcrReceiver::Stop() {
  const std::optional<ReceiverStatistics> stats = engine->Stop();
  // Nothing is logged when the engine returns no statistics.
  if (!stats) {
    return;
  }
  TCR_INFO(Log(),
           "Stream receiver on {}:{} stopped: {} frames completed, {} delivered, {} dropped "
           "incomplete, {} dropped unread; {} datagrams, {} packets lost, {} discarded, {} "
           "foreign",
           address, port, stats->framesCompleted, stats->framesDelivered, stats->framesDropped,
           stats->framesDroppedAtQueue, stats->DatagramsReceived(), stats->packetsLost,
           stats->Discarded(), stats->foreignDatagrams);
}

bool VrexTcrReceiver::IsRunning() const {
  return engine->IsRunning();
}

bool VrexTcrReceiver::Receive(DataFrame& frame, std::chrono::nanoseconds timeout) {
  std::vector<std::byte>& pixels = frame.Data();
  // Take fills the caller's own pixel buffer and returns nothing when no frame is ready by the
  // deadline; the frame is then left unchanged.
  const auto info = engine->Take(pixels, DeadlineAfter(timeout));
  if (!info) {
    return false;
  }
  // The caller hands the same frame back for the next one: what was said about the previous
  // pixels must not stay with these.
  frame.ClearMetaData();
  // The sample size lets each multi-byte sample be converted whole from the byte order the frame
  // arrived in.
  zembo::receiver::ToHostByteOrder(pixels, sampleBytes, info->byteOrder);
  frame.SetGeometry(frameWidth, frameHeight, sampleType);
  frame.SetFrameCounter(info->counter);
  // Nanoseconds to seconds: 1500000000 ns becomes 1.5.
  frame.SetTimestamp(static_cast<double>(info->timestampNs) * 1e-9);
  // Every mode except None also gets the counter from the wire and the raw nanosecond timestamp as
  // metadata.
  if (extendedInfo != ExtendedInfoMode::None) {
    frame.AddMetaData("MetaFrameCounter", info->wireCounter);
    frame.AddMetaData("MetaTimestamp", info->timestampNs);
  }
  return true;
}

ReceiverStatistics VrexTcrReceiver::GetStatistics() const {
  return engine->Statistics();
}

std::chrono::nanoseconds VrexTcrReceiver::GetThreadCpuTime() const {
  return engine->ThreadCpuTime();
}

std::uint16_t VrexTcrReceiver::LocalPort() const {
  return engine->LocalPort();
}

}  // namespace hvl::tcr::common
