#include "zembo/sim/streamGenerator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kivex/zembo/wire/streamHeader.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "zembo/io/socket.h"
#include "zembo/sim/scene.h"

#include "leapSeconds.h"
#include "log.h"

namespace zembo::sim {

namespace {

using io::UniqueFd;
using kivex::zembo::kVrexHeaderSize;
using SteadyClock = std::chrono::steady_clock;

// IPv4 datagram limit: 65535 minus the IP and UDP headers.
constexpr std::size_t kMaxUdpPayload = 65507;
// The kernel refuses UDP_SEGMENT sends of more segments than this (UDP_MAX_SEGMENTS).
constexpr std::size_t kMaxSegments = 64;
// Datagrams prepared per sendmmsg round: one 640 x 512 frame of 8 KiB packets fits in one.
constexpr std::size_t kBatchDatagrams = 256;
constexpr int kSendBufferBytes = 4 << 20;
// A send blocked on a full socket buffer gives up after this long, so that Stop stays prompt.
constexpr std::chrono::milliseconds kSendTimeout{100};

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::int64_t ToNanoseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::int64_t TaiOffsetNanoseconds(std::int64_t utcNs) {
  const auto seconds =
      static_cast<std::int64_t>(kivex::zembo::kTaiBaseOffset) +
      kivex::zembo::CountLeapSeconds(static_cast<double>(utcNs) / 1e9, LeapDates());
  return seconds * 1'000'000'000;
}

sockaddr_in ParseAddress(const std::string& text, std::uint16_t port, const char* role) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (text.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error(fmt::format("stream {} address '{}' is not dotted IPv4", role, text));
  }
  return address;
}

// The connected sending socket of one plan.
UniqueFd OpenStreamSocket(const StreamPlan& plan) {
  if (plan.destAddress.empty() || plan.destPort == 0) {
    throw std::runtime_error(
        fmt::format("stream destination '{}':{} is incomplete", plan.destAddress, plan.destPort));
  }
  const sockaddr_in dest = ParseAddress(plan.destAddress, plan.destPort, "destination");
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ThrowErrno(errno, "stream socket");
  }
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &plan.ttl, sizeof plan.ttl) != 0) {
    ThrowErrno(errno, fmt::format("stream TTL {}", plan.ttl));
  }
  // Both are best effort: the kernel caps the buffer, and a send timeout only bounds a wait.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kSendTimeout).count())};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (!plan.sourceAddress.empty() || plan.sourcePort != 0) {
    const sockaddr_in source = ParseAddress(plan.sourceAddress, plan.sourcePort, "source");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ThrowErrno(errno, fmt::format("stream source {}:{}", plan.sourceAddress, plan.sourcePort));
    }
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
    ThrowErrno(errno, fmt::format("stream destination {}:{}", plan.destAddress, plan.destPort));
  }
  return fd;
}

// One cycle of the scene, rendered for a plan's geometry, type and byte order.
struct FrameSet {
  int detectorWidth = 0;
  int detectorHeight = 0;
  SampleType sampleType{};
  std::vector<int> columns;
  std::vector<int> rows;
  bool bigEndian = false;
  std::vector<std::vector<std::byte>> frames;

  bool Fits(const StreamPlan& plan) const {
    return detectorWidth == plan.detectorWidth && detectorHeight == plan.detectorHeight &&
           sampleType == plan.sampleType && columns == plan.columns && rows == plan.rows &&
           bigEndian == plan.bigEndianPixels;
  }
};

std::shared_ptr<const FrameSet> RenderFrames(const StreamPlan& plan) {
  const Scene scene(plan.detectorWidth, plan.detectorHeight, plan.sampleType);
  auto set = std::make_shared<FrameSet>();
  set->detectorWidth = plan.detectorWidth;
  set->detectorHeight = plan.detectorHeight;
  set->sampleType = plan.sampleType;
  set->columns = plan.columns;
  set->rows = plan.rows;
  set->bigEndian = plan.bigEndianPixels;
  for (std::uint64_t n = 0; n < Scene::kCycleFrames; ++n) {
    set->frames.push_back(scene.Render(n, plan.columns, plan.rows, plan.bigEndianPixels));
  }
  return set;
}

void CheckIndices(const std::vector<int>& indices, int limit, const char* what) {
  for (int i : indices) {
    if (i < 0 || i >= limit) {
      throw std::runtime_error(
          fmt::format("stream frame {} {} outside the detector's 0..{}", what, i, limit - 1));
    }
  }
}

// Payload bytes per datagram of a plan that can be sent; throws when it cannot.
std::uint32_t CheckPlan(const StreamPlan& plan) {
  const std::size_t sampleBytes = SampleSize(plan.sampleType);
  if (sampleBytes == 0) {
    throw std::runtime_error(
        fmt::format("stream sample type code {} has no size", static_cast<int>(plan.sampleType)));
  }
  if (plan.detectorWidth <= 0 || plan.detectorHeight <= 0) {
    throw std::runtime_error(
        fmt::format("stream detector {} x {} is empty", plan.detectorWidth, plan.detectorHeight));
  }
  CheckIndices(plan.columns, plan.detectorWidth, "column");
  CheckIndices(plan.rows, plan.detectorHeight, "row");
  const std::uint64_t payload = std::uint64_t{plan.pdusPerPacket} * sampleBytes;
  if (payload + kVrexHeaderSize > kMaxUdpPayload) {
    throw std::runtime_error(
        fmt::format("stream payload of {} PDUs x {} bytes does not fit a UDP datagram",
                    plan.pdusPerPacket, sampleBytes));
  }
  return static_cast<std::uint32_t>(payload);
}

struct SendCounts {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
};

}  // namespace

class StreamGenerator::Impl {
 public:
  ~Impl() { Stop(); }

  void Start(const StreamPlan& plan);
  void Stop();
  bool Running() const { return running.load(); }
  StreamPlan Plan() const {
    std::lock_guard lock(planMutex);
    return plan;
  }
  void SetFaults(const StreamFaults& newFaults) {
    std::lock_guard lock(faultsMutex);
    faults = newFaults;
    faultsVersion.fetch_add(1);
  }
  StreamStats Stats() const;
  void ResetStats();

 private:
  // Everything the sending thread needs, fixed for the life of one plan.
  struct Session {
    StreamPlan plan;
    std::shared_ptr<const FrameSet> frames;
    UniqueFd socket;
    std::vector<std::uint8_t> zeros;  // payload bytes past the frame's end
    std::size_t frameBytes = 0;
    std::uint32_t payloadBytes = 0;
    std::size_t datagramBytes = 0;
    std::size_t segments = 1;  // datagrams per UDP_SEGMENT send; 1 = one send per datagram
    SteadyClock::time_point firstDue;
    std::int64_t firstUtcNs = 0;
    std::int64_t taiOffsetNs = 0;
  };

  // Buffers of one sendmmsg round, reused from frame to frame.
  struct Batch {
    struct Slot {
      std::size_t firstIov = 0;
      std::size_t iovCount = 0;
      std::uint32_t length = 0;
    };
    using Header = std::array<std::uint8_t, kVrexHeaderSize>;
    std::vector<Header> headers = std::vector<Header>(kBatchDatagrams);
    std::vector<iovec> iovs = std::vector<iovec>(kBatchDatagrams * 3);
    std::vector<Slot> slots = std::vector<Slot>(kBatchDatagrams);
    std::vector<mmsghdr> messages = std::vector<mmsghdr>(kBatchDatagrams);
    // First slot and number of slots of each message.
    std::vector<std::size_t> messageFirst = std::vector<std::size_t>(kBatchDatagrams);
    std::vector<std::size_t> messageSlots = std::vector<std::size_t>(kBatchDatagrams);
    std::size_t count = 0;
    std::size_t iovUsed = 0;
  };

  void StopLocked();
  void Run(Session session);
  void Loop(Session& session);
  // False when a stop request came first.
  bool WaitUntil(SteadyClock::time_point deadline);
  bool SendFrame(Session& session, std::uint64_t counter, FaultDice& dice, Batch& batch);
  bool Flush(Session& session, Batch& batch, SendCounts& counts);
  // Packs the slots from `fromSlot` on into messages numbered from `firstMessage`; returns the
  // number of messages then in the batch.
  std::size_t GroupMessages(Batch& batch, std::size_t fromSlot, std::size_t firstMessage,
                            std::size_t segments, std::size_t fullLength);

  std::mutex controlMutex;  // serialises Start and Stop
  std::thread worker;
  std::shared_ptr<const FrameSet> frameCache;  // kept across plans of the same geometry

  std::mutex stopMutex;
  std::condition_variable stopCondition;
  bool stopRequested = false;  // guarded by stopMutex
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> running{false};

  mutable std::mutex planMutex;
  StreamPlan plan;

  std::mutex faultsMutex;
  StreamFaults faults;  // guarded by faultsMutex
  std::atomic<std::uint64_t> faultsVersion{0};

  std::atomic<std::uint64_t> framesSent{0};
  std::atomic<std::uint64_t> packetsSent{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> packetsDropped{0};
  std::atomic<std::uint64_t> packetsDuplicated{0};
  std::atomic<std::uint64_t> packetsReordered{0};
  std::atomic<std::uint64_t> packetsTruncated{0};
  std::atomic<std::uint64_t> sendErrors{0};
  std::atomic<std::uint64_t> geometryMismatches{0};
  std::atomic<std::uint64_t> starts{0};
};

void StreamGenerator::Impl::Start(const StreamPlan& newPlan) {
  std::lock_guard control(controlMutex);
  // The old plan may hold the source port the new one binds.
  StopLocked();

  const std::uint32_t payload = CheckPlan(newPlan);
  Session session;
  session.plan = newPlan;
  session.socket = OpenStreamSocket(newPlan);
  if (!frameCache || !frameCache->Fits(newPlan)) {
    frameCache = RenderFrames(newPlan);
  }
  session.frames = frameCache;
  session.frameBytes = session.frames->frames.front().size();
  session.payloadBytes = payload;
  session.datagramBytes = kVrexHeaderSize + session.payloadBytes;
  session.zeros.assign(session.payloadBytes, 0);
  const std::size_t segments = std::min(kMaxSegments, kMaxUdpPayload / session.datagramBytes);
  if (newPlan.segmentationOffload && segments > 1 && newPlan.packetsPerFrame > 1) {
    const int segmentSize = static_cast<int>(session.datagramBytes);
    if (::setsockopt(session.socket.get(), SOL_UDP, UDP_SEGMENT, &segmentSize,
                     sizeof segmentSize) == 0) {
      session.segments = segments;
    } else {
      LogDebug(Log().stream, "No UDP segmentation offload ({}); one send per datagram",
               std::strerror(errno));
    }
  }

  const auto systemNow = std::chrono::system_clock::now();
  const auto steadyNow = SteadyClock::now();
  // A start in the past (or none) means now; one absurdly far ahead is held to a year, which
  // keeps the clock arithmetic far from overflow.
  const auto ahead = std::clamp<std::chrono::system_clock::duration>(
      newPlan.start - systemNow, std::chrono::system_clock::duration{0},
      std::chrono::hours(24 * 366));
  session.firstDue = steadyNow + ahead;
  session.firstUtcNs = ToNanoseconds(systemNow + ahead);
  session.taiOffsetNs = TaiOffsetNanoseconds(session.firstUtcNs);

  const std::uint64_t sentBytes = std::uint64_t{newPlan.packetsPerFrame} * payload;
  LogInfo(
      Log().stream,
      "Streaming {} x {} frames of {} bytes to {}:{}: {} packets of {} PDUs ({} bytes), "
      "period {} ns, {} datagrams per send",
      newPlan.columns.empty() ? newPlan.detectorWidth : static_cast<int>(newPlan.columns.size()),
      newPlan.rows.empty() ? newPlan.detectorHeight : static_cast<int>(newPlan.rows.size()),
      session.frameBytes, newPlan.destAddress, newPlan.destPort, newPlan.packetsPerFrame,
      newPlan.pdusPerPacket, payload, newPlan.period.count(), session.segments);
  if (sentBytes != session.frameBytes) {
    LogWarn(Log().stream, "Stream registers give {} bytes per frame, the camera's frame has {}",
            sentBytes, session.frameBytes);
  }

  {
    std::lock_guard lock(planMutex);
    plan = newPlan;
  }
  {
    std::lock_guard lock(stopMutex);
    stopRequested = false;
  }
  stopFlag = false;
  starts.fetch_add(1);
  running = true;
  try {
    worker = std::thread(&Impl::Run, this, std::move(session));
  } catch (...) {
    running = false;
    throw;
  }
}

void StreamGenerator::Impl::Stop() {
  std::lock_guard control(controlMutex);
  StopLocked();
}

void StreamGenerator::Impl::StopLocked() {
  {
    std::lock_guard lock(stopMutex);
    stopRequested = true;
  }
  stopFlag = true;
  stopCondition.notify_all();
  if (worker.joinable()) {
    worker.join();
  }
  running = false;
}

bool StreamGenerator::Impl::WaitUntil(SteadyClock::time_point deadline) {
  std::unique_lock lock(stopMutex);
  return !stopCondition.wait_until(lock, deadline, [this] { return stopRequested; });
}

void StreamGenerator::Impl::Run(Session session) {
  pthread_setname_np(pthread_self(), "simStream");
  try {
    Loop(session);
  } catch (const std::exception& e) {
    LogError(Log().stream, "Stream to {}:{} stopped: {}", session.plan.destAddress,
             session.plan.destPort, e.what());
  }
  running = false;
}

void StreamGenerator::Impl::Loop(Session& session) {
  const StreamPlan& p = session.plan;
  if (p.packetsPerFrame == 0 && p.period.count() == 0) {
    // Empty frames as fast as possible would only spin: there is nothing to send.
    while (WaitUntil(SteadyClock::now() + std::chrono::hours(1))) {
    }
    return;
  }
  FaultDice dice;
  std::uint64_t faultsSeen = 0;
  bool faultsRead = false;
  Batch batch;
  std::uint64_t counter = 0;
  for (; p.maxFrames == 0 || counter < p.maxFrames; ++counter) {
    if (p.period.count() > 0) {
      // Frames follow an absolute schedule: a late frame goes out at once and does not shift
      // the ones after it.
      if (!WaitUntil(session.firstDue + p.period * static_cast<std::int64_t>(counter))) {
        break;
      }
    } else if (stopFlag.load(std::memory_order_relaxed)) {
      break;
    }
    const std::uint64_t version = faultsVersion.load();
    if (!faultsRead || version != faultsSeen) {
      std::lock_guard lock(faultsMutex);
      dice.Reset(faults);
      faultsSeen = version;
      faultsRead = true;
    }
    if (!SendFrame(session, counter, dice, batch)) {
      break;
    }
  }
  LogInfo(Log().stream, "Stream to {}:{} ended after {} frames", p.destAddress, p.destPort,
          counter);
}

bool StreamGenerator::Impl::SendFrame(Session& session, std::uint64_t counter, FaultDice& dice,
                                      Batch& batch) {
  const StreamPlan& p = session.plan;
  const std::vector<std::byte>& frame =
      session.frames->frames[counter % session.frames->frames.size()];
  const std::int64_t utcNs =
      p.period.count() > 0
          ? session.firstUtcNs + p.period.count() * static_cast<std::int64_t>(counter)
          : ToNanoseconds(std::chrono::system_clock::now());

  kivex::zembo::VrexPacketHeader header;
  header.byteOrder = p.bigEndianPixels ? kivex::zembo::VrexByteOrder::BigEndian
                                       : kivex::zembo::VrexByteOrder::LittleEndian;
  header.payloadLength = static_cast<std::uint16_t>(session.payloadBytes);
  header.topicId = p.topicId;
  header.appTag = p.appTag;
  header.frameCounter = static_cast<std::uint32_t>(counter);
  header.packetsPerFrame = p.packetsPerFrame;
  header.timestampNs = static_cast<std::uint64_t>(utcNs + session.taiOffsetNs);

  // One encoding per frame; each datagram gets a copy stamped with its packet index.
  Batch::Header encoded{};
  kivex::zembo::EncodeVrexHeader(header, encoded);

  FaultCounts faultCounts;
  SendCounts sendCounts;
  FrameDatagrams datagrams(p.packetsPerFrame, session.payloadBytes, dice, faultCounts);
  batch.count = 0;
  batch.iovUsed = 0;
  bool complete = true;
  while (const std::optional<WireDatagram> datagram = datagrams.Next()) {
    const std::size_t slotIndex = batch.count++;
    auto& slot = batch.slots[slotIndex];
    batch.headers[slotIndex] = encoded;
    kivex::zembo::SetVrexPacketIndex(batch.headers[slotIndex], datagram->packet);
    slot.firstIov = batch.iovUsed;
    slot.length = datagram->length;
    // The payload is a window of the prepared frame, zeros past its end: no pixel is copied.
    std::size_t remaining = datagram->length;
    auto addIov = [&](const void* base, std::size_t length) {
      batch.iovs[batch.iovUsed++] = iovec{const_cast<void*>(base), length};
      remaining -= length;
    };
    if (remaining > 0) {
      addIov(batch.headers[slotIndex].data(), std::min(remaining, kVrexHeaderSize));
    }
    const std::uint64_t offset = std::uint64_t{datagram->packet} * session.payloadBytes;
    if (remaining > 0 && offset < frame.size()) {
      addIov(frame.data() + offset,
             static_cast<std::size_t>(std::min<std::uint64_t>(remaining, frame.size() - offset)));
    }
    if (remaining > 0) {
      addIov(session.zeros.data(), remaining);
    }
    slot.iovCount = batch.iovUsed - slot.firstIov;
    if (batch.count == kBatchDatagrams) {
      complete = Flush(session, batch, sendCounts);
      if (!complete) {
        break;
      }
    }
  }
  if (complete && batch.count > 0) {
    complete = Flush(session, batch, sendCounts);
  }

  packetsSent.fetch_add(sendCounts.packets, std::memory_order_relaxed);
  bytesSent.fetch_add(sendCounts.bytes, std::memory_order_relaxed);
  sendErrors.fetch_add(sendCounts.errors, std::memory_order_relaxed);
  packetsDropped.fetch_add(faultCounts.dropped, std::memory_order_relaxed);
  packetsDuplicated.fetch_add(faultCounts.duplicated, std::memory_order_relaxed);
  packetsReordered.fetch_add(faultCounts.reordered, std::memory_order_relaxed);
  packetsTruncated.fetch_add(faultCounts.truncated, std::memory_order_relaxed);
  if (!complete) {
    return false;
  }
  if (std::uint64_t{p.packetsPerFrame} * session.payloadBytes != frame.size()) {
    geometryMismatches.fetch_add(1, std::memory_order_relaxed);
  }
  framesSent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::size_t StreamGenerator::Impl::GroupMessages(Batch& batch, std::size_t fromSlot,
                                                 std::size_t firstMessage, std::size_t segments,
                                                 std::size_t fullLength) {
  // A segmented send cuts its bytes into datagrams of the segment size; only the last may be
  // shorter. So a message grows while its datagrams are full-length, and a short one ends it.
  std::size_t messages = firstMessage;
  std::size_t slot = fromSlot;
  while (slot < batch.count) {
    const std::size_t first = slot++;
    while (slot < batch.count && slot - first < segments &&
           batch.slots[slot - 1].length == fullLength && batch.slots[slot].length > 0) {
      ++slot;
    }
    std::size_t iovCount = 0;
    for (std::size_t s = first; s < slot; ++s) {
      iovCount += batch.slots[s].iovCount;
    }
    mmsghdr& message = batch.messages[messages];
    message = mmsghdr{};
    message.msg_hdr.msg_iov = &batch.iovs[batch.slots[first].firstIov];
    message.msg_hdr.msg_iovlen = iovCount;
    batch.messageFirst[messages] = first;
    batch.messageSlots[messages] = slot - first;
    ++messages;
  }
  return messages;
}

bool StreamGenerator::Impl::Flush(Session& session, Batch& batch, SendCounts& counts) {
  std::size_t messages = GroupMessages(batch, 0, 0, session.segments, session.datagramBytes);
  std::size_t sent = 0;
  bool retried = false;
  while (sent < messages) {
    if (stopFlag.load(std::memory_order_relaxed)) {
      return false;
    }
    const int result = ::sendmmsg(session.socket.get(), &batch.messages[sent],
                                  static_cast<unsigned>(messages - sent), 0);
    if (result < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (session.segments > 1 && batch.messageSlots[sent] > 1 &&
          (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
        // The route cannot segment (no checksum offload, say): send datagrams one by one from
        // here on.
        LogInfo(Log().stream, "UDP segmentation offload refused ({}); one send per datagram",
                std::strerror(error));
        const int off = 0;
        ::setsockopt(session.socket.get(), SOL_UDP, UDP_SEGMENT, &off, sizeof off);
        session.segments = 1;
        messages = GroupMessages(batch, batch.messageFirst[sent], sent, 1, 0);
        continue;
      }
      // A connected UDP socket reports an earlier datagram's ICMP error (ECONNREFUSED when
      // nobody listens) on the next send: count it and try that message once more.
      ++counts.errors;
      if (error != EAGAIN && !retried) {
        retried = true;
        continue;
      }
      LogDebug(Log().stream, "Stream send failed: {}", std::strerror(error));
      retried = false;
      ++sent;
      continue;
    }
    for (std::size_t m = sent; m < sent + static_cast<std::size_t>(result); ++m) {
      counts.packets += batch.messageSlots[m];
      counts.bytes += batch.messages[m].msg_len;
    }
    sent += static_cast<std::size_t>(result);
    retried = false;
  }
  batch.count = 0;
  batch.iovUsed = 0;
  return true;
}

StreamStats StreamGenerator::Impl::Stats() const {
  StreamStats out;
  out.framesSent = framesSent.load();
  out.packetsSent = packetsSent.load();
  out.bytesSent = bytesSent.load();
  out.packetsDropped = packetsDropped.load();
  out.packetsDuplicated = packetsDuplicated.load();
  out.packetsReordered = packetsReordered.load();
  out.packetsTruncated = packetsTruncated.load();
  out.sendErrors = sendErrors.load();
  out.geometryMismatches = geometryMismatches.load();
  out.starts = starts.load();
  return out;
}

void StreamGenerator::Impl::ResetStats() {
  for (auto* counter :
       {&framesSent, &packetsSent, &bytesSent, &packetsDropped, &packetsDuplicated,
        &packetsReordered, &packetsTruncated, &sendErrors, &geometryMismatches, &starts}) {
    counter->store(0);
  }
}

StreamGenerator::StreamGenerator() : impl(std::make_unique<Impl>()) {}

StreamGenerator::~StreamGenerator() = default;

void StreamGenerator::Start(const StreamPlan& plan) {
  impl->Start(plan);
}

void StreamGenerator::Stop() {
  impl->Stop();
}

bool StreamGenerator::Running() const {
  return impl->Running();
}

StreamPlan StreamGenerator::Plan() const {
  return impl->Plan();
}

void StreamGenerator::SetFaults(const StreamFaults& faults) {
  impl->SetFaults(faults);
}

StreamStats StreamGenerator::Stats() const {
  return impl->Stats();
}

void StreamGenerator::ResetStats() {
  impl->ResetStats();
}

std::vector<std::byte> StreamGenerator::FrameBytes(const StreamPlan& plan, std::uint64_t counter) {
  const Scene scene(plan.detectorWidth, plan.detectorHeight, plan.sampleType);
  return scene.Render(counter, plan.columns, plan.rows, plan.bigEndianPixels);
}

}  // namespace zembo::sim
