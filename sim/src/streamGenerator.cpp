/*
 * Sends a simulated camera's frames as UDP datagrams from a thread of its own. Start stops any
 * previous stream. It then checks the plan, opens a connected socket, renders or reuses one scene
 * cycle of frames, and fixes the first frame's schedule; all of this goes into a Session that the
 * new thread owns. The thread waits for each frame's due time, picks up changed packet faults, and
 * splits the frame into datagrams that share one header. These are queued through a batching
 * sender. Stop sets both a condition-guarded flag and an atomic flag, so that timed waits and the
 * send path end, then joins the thread. Plan, faults and stats have separate mutexes, so other
 * threads read them while the thread runs.
 */
#include "zembo/sim/streamGenerator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kivex/zembo/wire/streamHeader.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "leapSeconds.h"
#include "log.h"
#include "udpBatchSender.h"
#include "zembo/io/uniqueFd.h"
#include "zembo/sim/scene.h"

namespace zembo::sim {

namespace {

using io::UniqueFd;
using kivex::zembo::kVrexHeaderSize;
using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Requests a 4 MiB send buffer.
constexpr int kSendBufferBytes = 4 << 20;
// A send blocked on a full socket buffer gives up after this long, so that Stop stays prompt.
constexpr std::chrono::milliseconds kSendTimeout{100};
// A start further ahead is held to this, which keeps the clock arithmetic far from overflow.
constexpr std::chrono::hours kLatestStart{24 * 366};

// Wraps an errno value with a message for the caller's log.
[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Nanoseconds since the system clock's epoch, held in 64 bits.
std::int64_t ToNanoseconds(SystemClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The fixed base offset plus the leap seconds counted up to the given UTC instant, in whole
// seconds, scaled to nanoseconds.
std::int64_t TaiOffsetNanoseconds(std::int64_t utcNs) {
  const auto seconds =
      static_cast<std::int64_t>(kivex::zembo::kTaiBaseOffset) +
      kivex::zembo::CountLeapSeconds(static_cast<double>(utcNs) / 1e9, LeapDates());
  return seconds * 1'000'000'000;
}

// An empty text means INADDR_ANY, which only the source can use. OpenStreamSocket refuses an empty
// destination before calling this.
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
  // Without an address or a nonzero port, connect would have no peer.
  if (plan.destAddress.empty() || plan.destPort == 0) {
    throw std::runtime_error(
        fmt::format("stream destination '{}':{} is incomplete", plan.destAddress, plan.destPort));
  }
  const sockaddr_in dest = ParseAddress(plan.destAddress, plan.destPort, "destination");
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ThrowErrno(errno, "stream socket");
  }
  // Unlike the buffer and timeout options below, a TTL that cannot be set fails the start.
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &plan.ttl, sizeof plan.ttl) != 0) {
    ThrowErrno(errno, fmt::format("stream TTL {}", plan.ttl));
  }
  // Both are best effort: the kernel caps the buffer, and a send timeout only bounds a wait.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  // The whole timeout goes into the microsecond field, so 100 ms becomes {0, 100000}. kSendTimeout
  // must stay below one second for this to hold.
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kSendTimeout).count())};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Binds only when a source address or port is given, and before connect, so that the connected
  // socket sends from that source.
  if (!plan.sourceAddress.empty() || plan.sourcePort != 0) {
    const sockaddr_in source = ParseAddress(plan.sourceAddress, plan.sourcePort, "source");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ThrowErrno(errno, fmt::format("stream source {}:{}", plan.sourceAddress, plan.sourcePort));
    }
  }
  // Connecting fixes the peer, so later sends need no address.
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

  // Compares every field that changes the rendered bytes. Plans that differ only in destination,
  // period, counts or tags reuse the cache.
  bool Fits(const StreamPlan& plan) const {
    return detectorWidth == plan.detectorWidth && detectorHeight == plan.detectorHeight &&
           sampleType == plan.sampleType && columns == plan.columns && rows == plan.rows &&
           bigEndian == plan.bigEndianPixels;
  }
  // Frames repeat by counter modulo the cycle. With 8 frames, counter 19 shows frame 3.
  const std::vector<std::byte>& Frame(std::uint64_t counter) const {
    return frames[counter % frames.size()];
  }
};

// Renders the whole cycle at once, so the sending loop only reads bytes.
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

// Throws on the first index outside 0..limit-1. An empty list passes and later means the whole
// axis.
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
  // The product is formed in 64 bits, so a large PDU count cannot wrap before the size check.
  const std::uint64_t payload = std::uint64_t{plan.pdusPerPacket} * sampleBytes;
  if (payload + kVrexHeaderSize > kMaxUdpPayload) {
    throw std::runtime_error(
        fmt::format("stream payload of {} PDUs x {} bytes does not fit a UDP datagram",
                    plan.pdusPerPacket, sampleBytes));
  }
  return static_cast<std::uint32_t>(payload);
}

// When the first frame is due, on the steady clock for waiting and on the system clock for its
// stamp.
struct Schedule {
  SteadyClock::time_point firstDue;
  std::int64_t firstUtcNs = 0;
  std::int64_t taiOffsetNs = 0;  // TAI - UTC at the first frame
};

// Each clock is read once and the same clamped offset is added to both, so the steady deadline and
// the UTC stamp name the same instant. A start 3 s ahead gives firstDue = steadyNow + 3 s and
// firstUtcNs = systemNow + 3 s; a start 2 s ago gives an offset of zero.
Schedule ScheduleFrom(SystemClock::time_point start) {
  const auto systemNow = SystemClock::now();
  const auto steadyNow = SteadyClock::now();
  // A start in the past (or none) means now.
  const auto ahead =
      std::clamp<SystemClock::duration>(start - systemNow, SystemClock::duration{0}, kLatestStart);
  Schedule schedule;
  schedule.firstDue = steadyNow + ahead;
  schedule.firstUtcNs = ToNanoseconds(systemNow + ahead);
  // Computed once for the first frame and kept for the whole session.
  schedule.taiOffsetNs = TaiOffsetNanoseconds(schedule.firstUtcNs);
  return schedule;
}

// The header every datagram of frame `counter` shares but for the packet index.
UdpBatchSender::Header FrameHeader(const StreamPlan& plan, std::uint32_t payloadBytes,
                                   std::uint64_t counter, std::int64_t taiNs) {
  kivex::zembo::VrexPacketHeader header;
  header.byteOrder = plan.bigEndianPixels ? kivex::zembo::VrexByteOrder::BigEndian
                                          : kivex::zembo::VrexByteOrder::LittleEndian;
  header.payloadLength = static_cast<std::uint16_t>(payloadBytes);
  header.topicId = plan.topicId;
  header.appTag = plan.appTag;
  header.frameCounter = static_cast<std::uint32_t>(counter);
  header.packetsPerFrame = plan.packetsPerFrame;
  header.timestampNs = static_cast<std::uint64_t>(taiNs);
  UdpBatchSender::Header encoded{};
  kivex::zembo::EncodeVrexHeader(header, encoded);
  return encoded;
}

// The bytes of packet `packet` of `frame`; shorter than a payload, or empty, past its end.
std::span<const std::byte> PacketPixels(const std::vector<std::byte>& frame,
                                        std::uint32_t payloadBytes, std::uint32_t packet) {
  const std::uint64_t offset = std::uint64_t{packet} * payloadBytes;
  if (offset >= frame.size()) {
    return {};
  }
  const auto length = std::min<std::uint64_t>(payloadBytes, frame.size() - offset);
  return std::span<const std::byte>(frame).subspan(static_cast<std::size_t>(offset),
                                                   static_cast<std::size_t>(length));
}

// An empty column list means every column of the detector.
int FrameColumns(const StreamPlan& plan) {
  return plan.columns.empty() ? plan.detectorWidth : static_cast<int>(plan.columns.size());
}

int FrameRows(const StreamPlan& plan) {
  return plan.rows.empty() ? plan.detectorHeight : static_cast<int>(plan.rows.size());
}

}  // namespace

class StreamGenerator::Impl {
 public:
  ~Impl() { Stop(); }

  void Start(const StreamPlan& newPlan);
  void Stop();
  // Set by Launch before the thread exists. Cleared by StopLocked, or by Run when the loop ends on
  // its own.
  bool Running() const { return running.load(); }
  StreamPlan Plan() const {
    std::lock_guard lock(planMutex);
    return plan;
  }
  // The version is bumped after the faults are stored, so a thread that sees the new version finds
  // the new faults.
  void SetFaults(const StreamFaults& newFaults) {
    std::lock_guard lock(faultsMutex);
    faults = newFaults;
    faultsVersion.fetch_add(1);
  }
  StreamStats Stats() const {
    std::lock_guard lock(statsMutex);
    return stats;
  }
  void ResetStats() {
    std::lock_guard lock(statsMutex);
    stats = {};
  }

 private:
  // Everything the sending thread needs, fixed for the life of one plan.
  struct Session {
    StreamPlan plan;
    std::shared_ptr<const FrameSet> frames;
    std::uint32_t payloadBytes = 0;
    UdpBatchSender sender;
    Schedule schedule;
  };

  Session OpenSession(const StreamPlan& newPlan);
  void Launch(Session session);
  void StopLocked();
  void Run(Session session);
  void Loop(Session& session);
  // False when a stop request came first.
  bool WaitUntil(SteadyClock::time_point deadline);
  bool WaitForFrame(const Session& session, std::uint64_t counter);
  void RefreshFaults(FaultDice& dice, std::optional<std::uint64_t>& version);
  bool SendFrame(Session& session, std::uint64_t counter, FaultDice& dice);
  void RecordFrame(const FaultCounts& faultCounts, const SendCounts& sendCounts, bool sent,
                   bool mismatch);

  std::mutex controlMutex;  // serialises Start and Stop
  std::thread worker;
  // Read and replaced only in OpenSession, which runs under controlMutex.
  std::shared_ptr<const FrameSet> frameCache;  // kept across plans of the same geometry

  std::mutex stopMutex;
  std::condition_variable stopCondition;
  // Set under the mutex so a WaitUntil between its predicate check and its sleep cannot miss a
  // stop.
  bool stopRequested = false;  // guarded by stopMutex
  // The atomic copy of the stop request, for the unpaced loop and for the sender.
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> running{false};

  mutable std::mutex planMutex;
  StreamPlan plan;

  std::mutex faultsMutex;
  StreamFaults faults;  // guarded by faultsMutex
  std::atomic<std::uint64_t> faultsVersion{0};

  mutable std::mutex statsMutex;
  StreamStats stats;  // guarded by statsMutex
};

// If OpenSession throws, the old stream is already stopped and nothing runs.
void StreamGenerator::Impl::Start(const StreamPlan& newPlan) {
  std::lock_guard control(controlMutex);
  // The old plan may hold the source port the new one binds.
  StopLocked();
  Launch(OpenSession(newPlan));
}

// The plan is checked before any socket is opened, so an invalid plan opens nothing. Segmentation
// offload is asked for only when a frame has more than one packet.
StreamGenerator::Impl::Session StreamGenerator::Impl::OpenSession(const StreamPlan& newPlan) {
  const std::uint32_t payload = CheckPlan(newPlan);
  UniqueFd socket = OpenStreamSocket(newPlan);
  if (!frameCache || !frameCache->Fits(newPlan)) {
    frameCache = RenderFrames(newPlan);
  }
  Session session{
      .plan = newPlan,
      .frames = frameCache,
      .payloadBytes = payload,
      .sender =
          UdpBatchSender(std::move(socket), kVrexHeaderSize + payload,
                         newPlan.segmentationOffload && newPlan.packetsPerFrame > 1, stopFlag),
      .schedule = ScheduleFrom(newPlan.start),
  };

  // Every frame of a cycle comes from the same plan, so the first one gives the size of all.
  const std::size_t frameBytes = session.frames->frames.front().size();
  LogInfo(Log().stream,
          "streaming {} x {} frames of {} bytes to {}:{}: {} packets of {} PDUs ({} bytes), "
          "period {} ns, {} datagrams per send",
          FrameColumns(newPlan), FrameRows(newPlan), frameBytes, newPlan.destAddress,
          newPlan.destPort, newPlan.packetsPerFrame, newPlan.pdusPerPacket, payload,
          newPlan.period.count(), session.sender.Segments());
  // A mismatch only warns and the stream still runs. For example, 4 packets of 2000 bytes give
  // 8000 bytes against an 8192-byte frame, so the last 192 bytes are never sent.
  const std::uint64_t sentBytes = std::uint64_t{newPlan.packetsPerFrame} * payload;
  if (sentBytes != frameBytes) {
    LogWarn(Log().stream, "stream registers give {} bytes per frame, the camera's frame has {}",
            sentBytes, frameBytes);
  }
  return session;
}

// The stop state is cleared before the thread starts, so its first wait does not see the previous
// stop. running is set first, so Running is true at once, and it is reset if creating the thread
// throws.
void StreamGenerator::Impl::Launch(Session session) {
  {
    std::lock_guard lock(planMutex);
    plan = session.plan;
  }
  {
    std::lock_guard lock(stopMutex);
    stopRequested = false;
  }
  stopFlag = false;
  {
    std::lock_guard lock(statsMutex);
    ++stats.starts;
  }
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

// Works with no thread, because the join is skipped. The condition wakes a timed wait; stopFlag
// reaches the unpaced loop and the sender's batch.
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

// Returns true when the deadline passed without a stop, and at once when the deadline is already
// past.
bool StreamGenerator::Impl::WaitUntil(SteadyClock::time_point deadline) {
  std::unique_lock lock(stopMutex);
  return !stopCondition.wait_until(lock, deadline, [this] { return stopRequested; });
}

// An exception from the loop is logged, not rethrown. running is cleared on every exit, so owners
// can tell that the stream ended on its own.
void StreamGenerator::Impl::Run(Session session) {
  pthread_setname_np(pthread_self(), "simStream");
  try {
    Loop(session);
  } catch (const std::exception& e) {
    LogError(Log().stream, "stream to {}:{} stopped: {}", session.plan.destAddress,
             session.plan.destPort, e.what());
  }
  running = false;
}

// maxFrames 0 means no limit.
void StreamGenerator::Impl::Loop(Session& session) {
  const StreamPlan& p = session.plan;
  if (p.packetsPerFrame == 0 && p.period.count() == 0) {
    // Empty frames as fast as possible would only spin: there is nothing to send.
    while (WaitUntil(SteadyClock::now() + std::chrono::hours(1))) {
    }
    return;
  }
  FaultDice dice;
  std::optional<std::uint64_t> faultsSeen;
  std::uint64_t counter = 0;
  // On exit, counter equals the number of frames whose send completed. A stop before frame k, or a
  // failed send of frame k, both leave k.
  for (; p.maxFrames == 0 || counter < p.maxFrames; ++counter) {
    if (!WaitForFrame(session, counter)) {
      break;
    }
    RefreshFaults(dice, faultsSeen);
    if (!SendFrame(session, counter, dice)) {
      break;
    }
  }
  LogInfo(Log().stream, "stream to {}:{} ended after {} frames", p.destAddress, p.destPort,
          counter);
}

bool StreamGenerator::Impl::WaitForFrame(const Session& session, std::uint64_t counter) {
  const StreamPlan& p = session.plan;
  // With a 20 ms period, frame 3 is due at firstDue + 60 ms even if frame 2 went out late.
  if (p.period.count() > 0) {
    // Frames follow an absolute schedule: a late frame goes out at once and does not shift the
    // ones after it.
    return WaitUntil(session.schedule.firstDue + p.period * static_cast<std::int64_t>(counter));
  }
  // With no period, frames go out back to back until a stop.
  return !stopFlag.load(std::memory_order_relaxed);
}

// An empty version means the first call always loads the faults. The version is read before the
// lock is taken, so a SetFaults landing in between is applied now and loaded again on the next
// frame.
void StreamGenerator::Impl::RefreshFaults(FaultDice& dice, std::optional<std::uint64_t>& version) {
  const std::uint64_t latest = faultsVersion.load();
  if (version == latest) {
    return;
  }
  std::lock_guard lock(faultsMutex);
  dice.Reset(faults);
  version = latest;
}

bool StreamGenerator::Impl::SendFrame(Session& session, std::uint64_t counter, FaultDice& dice) {
  const StreamPlan& p = session.plan;
  const std::vector<std::byte>& frame = session.frames->Frame(counter);
  // A paced frame is stamped with its scheduled instant, not the moment it goes out. An unpaced
  // frame is stamped with the system clock now.
  const std::int64_t utcNs =
      p.period.count() > 0
          ? session.schedule.firstUtcNs + p.period.count() * static_cast<std::int64_t>(counter)
          : ToNanoseconds(SystemClock::now());
  // One encoding per frame; each datagram gets a copy stamped with its packet index.
  const UdpBatchSender::Header shared =
      FrameHeader(p, session.payloadBytes, counter, utcNs + session.schedule.taiOffsetNs);

  FaultCounts faultCounts;
  // The dice and the current faults decide which datagrams come out, and in what order and length.
  // faultCounts records what they did.
  FrameDatagrams datagrams(p.packetsPerFrame, session.payloadBytes, dice, faultCounts);
  bool sent = true;
  while (const std::optional<WireDatagram> datagram = datagrams.Next()) {
    UdpBatchSender::Header header = shared;
    kivex::zembo::SetVrexPacketIndex(header, datagram->packet);
    sent = session.sender.Queue(header, PacketPixels(frame, session.payloadBytes, datagram->packet),
                                datagram->length);
    if (!sent) {
      break;
    }
  }
  // The flush runs only if every datagram was queued.
  sent = sent && session.sender.Flush();
  const bool mismatch = std::uint64_t{p.packetsPerFrame} * session.payloadBytes != frame.size();
  RecordFrame(faultCounts, session.sender.TakeCounts(), sent, mismatch);
  return sent;
}

// The send and fault counters grow even for a frame cut short, so they match what reached the
// socket.
void StreamGenerator::Impl::RecordFrame(const FaultCounts& faultCounts,
                                        const SendCounts& sendCounts, bool sent, bool mismatch) {
  std::lock_guard lock(statsMutex);
  stats.packetsSent += sendCounts.packets;
  stats.bytesSent += sendCounts.bytes;
  stats.sendErrors += sendCounts.errors;
  stats.packetsDropped += faultCounts.dropped;
  stats.packetsDuplicated += faultCounts.duplicated;
  stats.packetsReordered += faultCounts.reordered;
  stats.packetsTruncated += faultCounts.truncated;
  // A frame cut short by a stop is not a frame sent.
  if (sent) {
    stats.geometryMismatches += mismatch ? 1 : 0;
    ++stats.framesSent;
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

// Renders the single frame for this counter from a new scene, without the thread or the frame
// cache.
std::vector<std::byte> StreamGenerator::FrameBytes(const StreamPlan& plan, std::uint64_t counter) {
  const Scene scene(plan.detectorWidth, plan.detectorHeight, plan.sampleType);
  return scene.Render(counter, plan.columns, plan.rows, plan.bigEndianPixels);
}

}  // namespace zembo::sim
