// The stream receiver and the streaming adapter base on loopback, fed by the simulator's stream
// generator.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hvl/tcr/common/comAdptVrex.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "support/loopbackUdp.h"
#include "support/streamBase.h"
#include "zembo/io/uniqueFd.h"
#include "zembo/sim/scene.h"
#include "zembo/sim/streamGenerator.h"

namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;
using zembo::sim::StreamFaults;
using zembo::sim::StreamGenerator;
using zembo::sim::StreamPlan;

// Topic the generator stamps on every plan and each receiver is built for; both sides read this
// one constant, so they always agree.
constexpr int kTopic = 7;

// Shape of a test stream: detector size, sample type, bytes of pixel data per datagram, and
// whether pixels go on the wire big-endian; MakePlan and MakeReceiver both derive their settings
// from it.
struct Stream {
  int width;
  int height;
  hc::DataType type;
  std::size_t payload;
  bool bigEndian = false;

  // Multiplied in size_t, not int, so large detectors do not overflow; 64 x 32 UInt16 samples of 2
  // bytes give 4096 bytes.
  std::size_t FrameBytes() const {
    return std::size_t(width) * std::size_t(height) * hc::DataTypeSize(type);
  }
  // Pixel payload plus the fixed wire overhead, narrowed to 16 bits, so the sum must stay below
  // 65536.
  std::uint16_t PacketSize() const {
    return static_cast<std::uint16_t>(payload + kivex::zembo::kVrexOverhead);
  }
};

// Turns a Stream into a generator plan whose geometry matches the receiver's; for 64 x 32 UInt16
// with 512-byte payloads, pdusPerPacket is 512 / 2 = 256 and packetsPerFrame is 4096 / 512 = 8.
// Both are integer divisions, so the payload must divide the frame bytes and be a whole number of
// samples, or part of each frame would never be sent.
StreamPlan MakePlan(const Stream& s, std::uint16_t port, std::uint64_t frames,
                    std::chrono::nanoseconds period) {
  // The plan is returned by value, so callers can adjust a copy, such as the foreign sender's plan
  // or segmentation offload, without touching the Stream.
  StreamPlan plan;
  plan.destPort = port;
  plan.topicId = kTopic;
  plan.bigEndianPixels = s.bigEndian;
  plan.sampleType = static_cast<zembo::sim::SampleType>(s.type);  // the same codes
  plan.detectorWidth = s.width;
  plan.detectorHeight = s.height;
  plan.pdusPerPacket = static_cast<std::uint32_t>(s.payload / hc::DataTypeSize(s.type));
  plan.packetsPerFrame = static_cast<std::uint32_t>(s.FrameBytes() / s.payload);
  plan.period = period;
  plan.maxFrames = frames;
  return plan;
}

// Port 0 here lets the system choose the receiving port, which the tests read with LocalPort()
// after Start() to address the generator; the buffer count and extended-info mode are the only
// settings tests vary.
std::unique_ptr<hc::VrexTcrReceiver> MakeReceiver(
    const Stream& s, int bufferFrames = 8, hc::ExtendedInfoMode mode = hc::ExtendedInfoMode::None) {
  return std::make_unique<hc::VrexTcrReceiver>("127.0.0.1", "", 0, s.type, s.width, s.height,
                                               bufferFrames, s.PacketSize(), mode, kTopic);
}

// What the generator sends, in the host's byte order: the scene repeats, so one cycle is all.
class ExpectedFrames {
 public:
  // The plan is taken by value, so forcing native byte order here leaves the caller's plan, and
  // the order the generator actually sends, unchanged; the receiver is expected to deliver host
  // order whatever went on the wire.
  explicit ExpectedFrames(StreamPlan plan) {
    plan.bigEndianPixels = std::endian::native == std::endian::big;
    for (std::uint64_t n = 0; n < zembo::sim::Scene::kCycleFrames; ++n) {
      frames.push_back(StreamGenerator::FrameBytes(plan, n));
    }
  }
  // The counter wraps over the cycle: with a cycle of N frames, counter N + 3 gives frame 3. This
  // relies on kCycleFrames being at least one, or the modulo divides by zero.
  const std::vector<std::byte>& operator[](std::uint64_t counter) const {
    return frames[counter % frames.size()];
  }

 private:
  std::vector<std::vector<std::byte>> frames;
};

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // done() is checked before the deadline on each pass, so a condition that already holds returns
  // true even for a zero limit, and after the last sleep done() gets one more chance before false
  // is returned.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes frames from a receive function on a thread of its own and checks each one.
class Collector {
 public:
  using ReceiveFunction = std::function<bool(hc::DataFrame&)>;

  // The worker thread starts in the initialiser list as soon as this constructor runs;
  // expectedFrames is kept by reference, so it must outlive the collector, which the tests ensure
  // by declaring it first.
  Collector(ReceiveFunction receiveFrame, const ExpectedFrames& expectedFrames,
            const Stream& streamShape)
      : receive(std::move(receiveFrame)),
        expected(expectedFrames),
        stream(streamShape),
        worker([this] { Run(); }) {}
  // Each receive waits at most 20 ms, so Run re-reads the stop flag at least that often and Stop()
  // returns soon after it is called.
  Collector(hc::VrexTcrReceiver& receiver, const ExpectedFrames& expectedFrames,
            const Stream& streamShape)
      : Collector([&receiver](hc::DataFrame& f) { return receiver.Receive(f, 20ms); },
                  expectedFrames, streamShape) {}
  // Joining here means a test that leaves early through a failed ASSERT still ends the thread,
  // instead of destroying a joinable std::thread, which calls std::terminate.
  ~Collector() { Stop(); }

  // Safe to call twice: the explicit Stop() in a test and the destructor's call find the thread
  // already joined the second time.
  void Stop() {
    stop = true;
    if (worker.joinable()) {
      worker.join();
    }
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex);
    return counters.size();
  }
  std::vector<std::uint64_t> Counters() const {
    std::lock_guard lock(mutex);
    return counters;
  }
  std::size_t Mismatches() const { return mismatches.load(); }

 private:
  // The same frame object is refilled on every call. A failed receive, a timeout, only loops back
  // to check the stop flag. Each received frame is judged on width, height, type and every byte
  // against the expected frame for its counter, and its counter is recorded whether or not it
  // matched, so order and gaps show in Counters() independently of content.
  void Run() {
    hc::DataFrame frame;
    while (!stop) {
      if (!receive(frame)) {
        continue;
      }
      const bool good = frame.GetWidth() == stream.width && frame.GetHeight() == stream.height &&
                        frame.GetDataType() == stream.type &&
                        frame.Data() == expected[frame.GetFrameCounter()];
      if (!good) {
        ++mismatches;
      }
      // The lock covers only the push_back; Count() and Counters() take the same mutex, while the
      // mismatch count is atomic and needs none.
      std::lock_guard lock(mutex);
      counters.push_back(frame.GetFrameCounter());
    }
  }

  ReceiveFunction receive;
  const ExpectedFrames& expected;
  Stream stream;
  // Atomic because Stop() writes it on the test's thread while Run() reads it on the worker.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> mismatches{0};
  mutable std::mutex mutex;
  std::vector<std::uint64_t> counters;
  std::thread worker;  // last: starts once the rest is built
};

// The counters a loss-free run delivers in order, for example Sequence(3) = {0, 1, 2}.
std::vector<std::uint64_t> Sequence(std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = 0; n < count; ++n) {
    out.push_back(n);
  }
  return out;
}

TEST(VrexTcrReceiverLoopback, DeliversEveryFrameWholeAndInHostByteOrder) {
  struct Case {
    const char* name;
    Stream stream;
    std::uint64_t frames;
  };
  // Packets per frame follow from MakePlan: 640 x 512 x 2 / 8192 = 80, 32 x 4 x 2 / 256 = 1, 16 x
  // 16 x 8 / 512 = 4 for Double, 48 x 16 / 256 = 3 for Byte.
  const Case cases[] = {
      {"UInt16, 8 packets", {64, 32, hc::DataType::UInt16, 512}, 40},
      {"UInt16 big-endian", {64, 32, hc::DataType::UInt16, 512, true}, 40},
      {"640 x 512 UInt16, 8192-byte payloads", {640, 512, hc::DataType::UInt16, 8192}, 20},
      {"one packet per frame", {32, 4, hc::DataType::UInt16, 256}, 60},
      {"Double big-endian", {16, 16, hc::DataType::Double, 512, true}, 40},
      {"Byte, 3 packets", {48, 16, hc::DataType::Byte, 256}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A buffer for every frame: a reader slowed down by a loaded machine loses none.
    auto receiver = MakeReceiver(c.stream, static_cast<int>(c.frames) + 1);
    receiver->Start();
    // The plan is built only after Start(), since the port the receiver was given is known only
    // then.
    const StreamPlan plan = MakePlan(c.stream, receiver->LocalPort(), c.frames, 2ms);
    const ExpectedFrames expected(plan);
    Collector collector(*receiver, expected, c.stream);
    StreamGenerator generator;
    generator.Start(plan);
    // EXPECT rather than ASSERT, so that on a timeout the stop sequence still runs and the checks
    // below report what did arrive.
    EXPECT_TRUE(WaitFor([&] { return collector.Count() >= c.frames; }, 20s));
    // The sender stops first, then the reader, then the receiver, so nothing is left sending to or
    // reading from a stopped receiver.
    generator.Stop();
    collector.Stop();
    receiver->Stop();

    // Exact equality with 0..frames-1 proves every frame came once, whole enough to be delivered,
    // and in order.
    EXPECT_EQ(collector.Counters(), Sequence(c.frames));
    EXPECT_EQ(collector.Mismatches(), 0u);
    const auto s = receiver->GetStatistics();
    EXPECT_EQ(s.framesCompleted, c.frames);
    EXPECT_EQ(s.framesDelivered, c.frames);
    EXPECT_EQ(s.framesDropped, 0u);
    EXPECT_EQ(s.Discarded(), 0u);
    // On loopback without faults, every datagram the generator sent must reach the receiver.
    EXPECT_EQ(s.packetsReceived, generator.Stats().packetsSent);
  }
}

TEST(VrexTcrReceiverLoopback, FaultsOnTheWireNeverYieldAFrameWithAHole) {
  struct Case {
    const char* name;
    StreamFaults faults;
    bool everyFrameCompletes;
  };
  const Case cases[] = {
      {"1 % loss", {.lossRatio = 0.01, .seed = 11}, false},
      {"duplicates and reordering",
       {.duplicateRatio = 0.05, .reorderRatio = 0.05, .seed = 12},
       true},
      {"truncation", {.truncateRatio = 0.01, .seed = 13}, false},
  };
  // 128 x 64 x 2 = 16384 bytes over 1024-byte payloads gives 16 packets, so 200 frames send 3200
  // packets before faults.
  const Stream stream{128, 64, hc::DataType::UInt16, 1024};  // 16 packets per frame
  constexpr std::uint64_t kFrames = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = MakeReceiver(stream, 64);
    // The last frame, if incomplete, is given up this soon after the stream ends.
    receiver->SetFrameTimeout(100ms);
    receiver->Start();
    const StreamPlan plan = MakePlan(stream, receiver->LocalPort(), kFrames, 1ms);
    const ExpectedFrames expected(plan);
    Collector collector(*receiver, expected, stream);
    StreamGenerator generator;
    generator.SetFaults(c.faults);
    generator.Start(plan);
    // The generator's statistics are read only after its thread has ended, so they are final.
    ASSERT_TRUE(WaitFor([&] { return !generator.Running(); }, 20s));
    const auto sent = generator.Stats();
    ASSERT_EQ(sent.framesSent, kFrames);
    // Drained: every frame ended, and the reader has what was not dropped for it.
    const bool drained = WaitFor(
        [&] {
          const auto s = receiver->GetStatistics();
          return s.framesCompleted + s.framesDropped == kFrames &&
                 collector.Count() + s.framesDroppedAtQueue == s.framesCompleted;
        },
        10s);
    collector.Stop();
    receiver->Stop();

    const auto s = receiver->GetStatistics();
    // The counts are printed with the failure so a run that never drained shows where frames
    // stopped.
    EXPECT_TRUE(drained) << "completed " << s.framesCompleted << ", dropped " << s.framesDropped
                         << ", read " << collector.Count();
    EXPECT_EQ(collector.Mismatches(), 0u);
    EXPECT_EQ(collector.Count(), s.framesDelivered);
    EXPECT_EQ(s.packetsReceived, sent.packetsSent);
    // Every packet of every frame sent was either placed or counted lost.
    EXPECT_EQ(s.packetsAccepted + s.packetsLost, kFrames * plan.packetsPerFrame);
    // At least, not equal: each truncated datagram must show up as wrong size, and this check does
    // not rule out others doing so too.
    EXPECT_GE(s.wrongSize, sent.packetsTruncated);
    // Duplicates and reordering lose no packet, so all frames must complete and the receiver must
    // have seen repeated or late packets; loss or truncation at 1 % of 3200 packets leaves some
    // frame short, and such a frame must be dropped, never delivered.
    if (c.everyFrameCompletes) {
      EXPECT_EQ(s.framesCompleted, kFrames);
      EXPECT_GT(s.duplicates + s.stale, 0u);
      EXPECT_GT(s.payloadMoves, 0u);
    } else {
      EXPECT_GT(s.framesDropped, 0u);
    }
  }
}

// Moves this process into a network namespace of its own, with its loopback up, so that packet
// filter rules touch nothing outside the test; false where the kernel or the privileges do not
// allow it.
bool EnterOwnNetworkNamespace() {
  // Needs CAP_SYS_ADMIN; on failure the process stays in its namespace and the caller skips the
  // test.
  if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  // The datagram socket exists only to carry the interface ioctls and is closed when this function
  // returns.
  const ::zembo::io::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // The request was zero-initialised and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!socket || ::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
    return false;
  }
  // Read-modify-write: the flags just fetched are kept and only IFF_UP is added.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(socket.get(), SIOCSIFFLAGS, &request) == 0;
}

// Replaces the namespace's nftables rules; false when nft is missing or refuses them.
bool LoadNftables(const std::string& rules) {
  // The rules go to nft on its standard input through "-f -"; its output is discarded, so only the
  // exit status tells success.
  FILE* nft = ::popen("nft -f - >/dev/null 2>&1", "w");
  if (nft == nullptr) {
    return false;
  }
  const bool written = std::fwrite(rules.data(), 1, rules.size(), nft) == rules.size();
  // pclose is always called, even after a short write, so the pipe and child are reclaimed; both
  // must succeed.
  return ::pclose(nft) == 0 && written;
}

// The kernel drops the stream's datagrams at random on their way in, as a lossy link would (a
// drop on the way out would fail the sender's call instead): the receiver sees only what
// arrives, nothing arranged by the sender.
TEST(VrexTcrReceiverNetworkLoss, RandomLossInTheKernelNeverYieldsAFrameWithAHole) {
  if (!EnterOwnNetworkNamespace()) {
    GTEST_SKIP() << "no network namespace of its own here (needs CAP_SYS_ADMIN)";
  }
  const Stream stream{128, 64, hc::DataType::UInt16, 1024};  // 16 packets per frame
  constexpr std::uint64_t kFrames = 200;
  // 1 % and 5 % of 3 200 datagrams: some are always lost (a run without loss is as likely as
  // e^-32 at 1 %).
  for (const int permille : {10, 50}) {
    SCOPED_TRACE(std::to_string(permille) + " per mille");
    auto receiver = MakeReceiver(stream, 64);
    receiver->SetFrameTimeout(100ms);
    receiver->Start();
    // "flush ruleset" first, so each pass replaces the previous pass's rule; the filter touches
    // only UDP to this receiver's port on the input hook.
    const std::string rules =
        "flush ruleset\n"
        "table inet zembo_loss {\n"
        "  chain in {\n"
        "    type filter hook input priority 0;\n"
        "    udp dport " +
        std::to_string(receiver->LocalPort()) + " numgen random mod 1000 < " +
        std::to_string(permille) +
        " drop\n"
        "  }\n"
        "}\n";
    // GTEST_SKIP returns from the test body, so a missing nft ends the test here as skipped, not
    // failed.
    if (!LoadNftables(rules)) {
      GTEST_SKIP() << "nft is missing or refused the rules";
    }
    StreamPlan plan = MakePlan(stream, receiver->LocalPort(), kFrames, 1ms);
    // One datagram per send: a segmentation-offload send crosses the filter as one packet.
    plan.segmentationOffload = false;
    const ExpectedFrames expected(plan);
    Collector collector(*receiver, expected, stream);
    StreamGenerator generator;
    generator.Start(plan);
    ASSERT_TRUE(WaitFor([&] { return !generator.Running(); }, 20s));
    const auto sent = generator.Stats();
    // Drained: no frame is left in progress and the reader has every frame delivered to it.
    WaitFor(
        [&] {
          const auto s = receiver->GetStatistics();
          // Here "at least" suffices: the kernel drops whole datagrams, so packets are only ever
          // placed or counted lost, never discarded.
          return s.packetsAccepted + s.packetsLost >= kFrames * plan.packetsPerFrame &&
                 collector.Count() + s.framesDroppedAtQueue == s.framesCompleted;
        },
        10s);
    collector.Stop();
    receiver->Stop();

    const auto s = receiver->GetStatistics();
    EXPECT_EQ(collector.Mismatches(), 0u);
    EXPECT_EQ(collector.Count(), s.framesDelivered);
    // Some datagrams must have been dropped by the kernel, or the run did not test loss at all.
    EXPECT_LT(s.packetsReceived, sent.packetsSent);
    // The kernel's drops happen before the socket, so the receiver itself discards nothing.
    EXPECT_EQ(s.Discarded(), 0u);
    // Every packet sent was placed or counted lost, and every frame ended once.
    EXPECT_EQ(s.packetsAccepted + s.packetsLost, kFrames * plan.packetsPerFrame);
    EXPECT_EQ(s.framesCompleted + s.framesDropped, kFrames);
    EXPECT_GT(s.framesDropped, 0u);
  }
  // Later tests of this process may get the same port.
  EXPECT_TRUE(LoadNftables("flush ruleset\n"));
}

TEST(VrexTcrReceiverLoopback, ReceiveWaitsNoLongerThanItsTimeout) {
  const Stream stream{64, 32, hc::DataType::UInt16, 512};
  auto receiver = MakeReceiver(stream);
  hc::DataFrame frame;
  // Not started: nothing can come, so nothing is waited for.
  auto start = std::chrono::steady_clock::now();
  // The receiver was never started, so a 10 s timeout must come back at once.
  EXPECT_FALSE(receiver->Receive(frame, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  receiver->Start();
  // Each wait must last at least its timeout, including 0 ms, and end within a second of it.
  for (const auto timeout : {0ms, 300ms}) {
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiver->Receive(frame, timeout));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, timeout + 1s);
  }

  // Stop ends a long wait early.
  std::atomic<bool> waiting{false};
  std::atomic<bool> got{true};
  std::chrono::steady_clock::duration waited{};
  std::thread reader([&] {
    hc::DataFrame own;
    waiting = true;
    const auto begin = std::chrono::steady_clock::now();
    got = receiver->Receive(own, 30s);
    waited = std::chrono::steady_clock::now() - begin;
  });
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }, 5s));
  receiver->Stop();
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_LT(waited, 5s);
  // The frame passed to the earlier failed Receive calls is still empty: a failed receive fills
  // nothing.
  EXPECT_TRUE(frame.Data().empty());
}

TEST(VrexTcrReceiverLoopback, KeepsTheNewestFramesForASlowReader) {
  const Stream stream{64, 32, hc::DataType::UInt16, 512};
  // Three buffers for twenty frames, read only after all twenty completed.
  auto receiver = MakeReceiver(stream, 3);
  receiver->Start();
  const StreamPlan plan = MakePlan(stream, receiver->LocalPort(), 20, 1ms);
  StreamGenerator generator;
  generator.Start(plan);
  ASSERT_TRUE(WaitFor([&] { return receiver->GetStatistics().framesCompleted == 20; }, 20s));

  const ExpectedFrames expected(plan);
  std::vector<std::uint64_t> counters;
  hc::DataFrame frame;
  // A 0 ms timeout drains whatever is queued and stops at the first empty poll.
  while (receiver->Receive(frame, 0ms)) {
    counters.push_back(frame.GetFrameCounter());
    EXPECT_TRUE(frame.Data() == expected[frame.GetFrameCounter()]);
  }
  // The queue keeps the newest: of 20 frames only 17, 18 and 19 remain, and the other 20 - 3 = 17
  // were dropped at the queue, not on the wire.
  EXPECT_EQ(counters, (std::vector<std::uint64_t>{17, 18, 19}));
  const auto s = receiver->GetStatistics();
  EXPECT_EQ(s.framesDroppedAtQueue, 17u);
  EXPECT_EQ(s.framesDropped, 0u);
}

TEST(VrexTcrReceiverLoopback, ExtendedInformationBecomesFrameMetadata) {
  const Stream stream{32, 4, hc::DataType::UInt16, 256};
  for (const auto mode :
       {hc::ExtendedInfoMode::None, hc::ExtendedInfoMode::Header, hc::ExtendedInfoMode::Trailer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto receiver = MakeReceiver(stream, 8, mode);
    receiver->Start();
    StreamGenerator generator;
    generator.Start(MakePlan(stream, receiver->LocalPort(), 4, 2ms));
    // Four frames are read in order before any is checked, so each keeps its own metadata.
    std::vector<hc::DataFrame> frames(4);
    for (auto& frame : frames) {
      ASSERT_TRUE(receiver->Receive(frame, 5s));
    }
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const auto& frame = frames[n];
      EXPECT_EQ(frame.GetFrameCounter(), n);
      if (mode == hc::ExtendedInfoMode::None) {
        EXPECT_TRUE(frame.GetMetaData().empty());
        continue;
      }
      ASSERT_NE(frame.FindMetaData("MetaFrameCounter"), nullptr);
      ASSERT_NE(frame.FindMetaData("MetaTimestamp"), nullptr);
      EXPECT_EQ(frame.FindMetaData("MetaFrameCounter")->GetValue(), std::to_string(n));
      const auto ns = std::stoull(frame.FindMetaData("MetaTimestamp")->GetValue());
      // The frame timestamp is the metadata's nanoseconds in seconds: 2 000 000 ns give 0.002 s,
      // compared to within a microsecond.
      EXPECT_NEAR(frame.GetTimestamp(), static_cast<double>(ns) * 1e-9, 1e-6);
      if (n > 0) {
        // Paced frames carry the schedule's times: exactly one period apart.
        const auto previous = std::stoull(frames[n - 1].FindMetaData("MetaTimestamp")->GetValue());
        // The plan's period is 2 ms, which is 2 000 000 ns.
        EXPECT_EQ(ns - previous, 2'000'000u);
      }
    }
  }
}

// A second box, or a simulator left running, streams the same geometry, topic and counters to
// the same port while ours streams: every frame delivered is ours, whole, and the other
// sender's datagrams are counted as foreign and named once in a warning.
TEST(VrexTcrReceiverLoopback, TakesOnlyTheBoxsFramesWhileAnotherSenderStreams) {
  const Stream stream{64, 32, hc::DataType::UInt16, 512};  // 8 packets per frame
  constexpr std::uint64_t kFrames = 40;
  constexpr std::uint32_t kTag = 5;
  // Our box sends from a fixed free port, so the receiver can be told to accept only that port.
  const std::uint16_t boxPort = kivex::zembo::test::FreeLoopbackUdpPort();
  struct Case {
    const char* name;
    // 0 lets the receiver accept any source port, so in those cases only the address or tag tells
    // the senders apart.
    int expectedPort;  // of the box; 0 = any
    std::function<void(StreamPlan&)> makeForeign;
    std::string foreignAddress;
  };
  const Case cases[] = {
      {"another address", 0, [](StreamPlan& p) { p.sourceAddress = "127.0.0.2"; }, "127.0.0.2"},
      {"another source port", boxPort, [](StreamPlan& p) { p.sourcePort = 0; }, "127.0.0.1"},
      {"another application tag", 0, [](StreamPlan& p) { p.appTag = kTag + 1; }, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hc::LogCapture warnings("hvl.tcr.stream", log4cplus::WARN_LOG_LEVEL);
    auto receiver = MakeReceiver(stream, static_cast<int>(kFrames) + 1);
    // The filter is set before Start(), so no datagram from the other sender is taken even at the
    // beginning.
    receiver->AcceptOnlyFrom("127.0.0.1", c.expectedPort, kTag);
    receiver->Start();
    StreamPlan ours = MakePlan(stream, receiver->LocalPort(), kFrames, 2ms);
    ours.appTag = kTag;
    ours.sourcePort = boxPort;
    StreamPlan foreign = ours;
    // The foreign plan starts from ours with its source port left at 0; each case then changes the
    // one property the receiver must notice.
    foreign.sourcePort = 0;
    c.makeForeign(foreign);
    // Another part of the scene, in the other byte order: a frame or a packet of it taken for
    // ours would show.
    foreign.detectorWidth = 2 * stream.width;
    for (int column = stream.width; column < 2 * stream.width; ++column) {
      foreign.columns.push_back(column);
    }
    foreign.bigEndianPixels = true;
    const ExpectedFrames expected(ours);
    Collector collector(*receiver, expected, stream);
    StreamGenerator other;
    StreamGenerator box;
    // The other sender is ahead: its frames would come first and bear other counters.
    other.Start(foreign);
    // The other sender gets ten frames ahead, so its datagrams arrive first and carry counters
    // ours will reuse.
    ASSERT_TRUE(WaitFor([&] { return other.Stats().framesSent >= 10; }, 10s));
    box.Start(ours);
    ASSERT_TRUE(WaitFor([&] { return !box.Running() && !other.Running(); }, 20s));
    const auto sent = box.Stats();
    const auto sentForeign = other.Stats();
    EXPECT_TRUE(WaitFor(
        [&] {
          // Both senders' datagrams must be counted, ours and foreign, before the collector is
          // stopped.
          return receiver->GetStatistics().DatagramsReceived() ==
                     sent.packetsSent + sentForeign.packetsSent &&
                 collector.Count() >= kFrames;
        },
        10s));
    collector.Stop();
    receiver->Stop();

    EXPECT_EQ(collector.Counters(), Sequence(kFrames));
    EXPECT_EQ(collector.Mismatches(), 0u);
    const auto s = receiver->GetStatistics();
    EXPECT_EQ(s.packetsReceived, sent.packetsSent);
    EXPECT_EQ(s.Discarded(), 0u);
    EXPECT_EQ(s.framesDelivered, kFrames);
    EXPECT_EQ(s.foreignDatagrams, sentForeign.packetsSent);
    EXPECT_EQ(s.foreignBytes, sentForeign.bytesSent);
    const std::string sender = zembo::receiver::EndpointText(s.FirstForeignSender());
    // rfind with position 0 is a starts-with test: the first foreign sender's text begins with the
    // foreign address and a colon.
    EXPECT_EQ(sender.rfind(c.foreignAddress + ":", 0), 0u) << sender;
    EXPECT_NE(sender, "127.0.0.1:" + std::to_string(boxPort));
    // Exactly one warning names the foreign sender, and it is the only warning record, however
    // many foreign datagrams arrived.
    EXPECT_EQ(warnings.Count(log4cplus::WARN_LOG_LEVEL, "ignores the datagrams from " + sender),
              1u);
    EXPECT_EQ(warnings.Records().size(), 1u);
  }
}

TEST(VrexTcrReceiverLoopback, AFrameFilledAgainKeepsNoMetadataOfTheLastOne) {
  const Stream stream{32, 4, hc::DataType::UInt16, 256};
  auto receiver = MakeReceiver(stream, 8, hc::ExtendedInfoMode::None);
  receiver->Start();
  StreamGenerator generator;
  // Two frames without extended information, so any metadata on the second could only be left over
  // from the first.
  generator.Start(MakePlan(stream, receiver->LocalPort(), 2, 2ms));
  hc::DataFrame frame;
  ASSERT_TRUE(receiver->Receive(frame, 5s));
  // What a recipe wrote about the first frame.
  frame.AddMetaData("MetaCentroidX", 3.5);
  frame.AddMetaData("MetaFlux", 1234.0);
  // The same frame object is refilled; the metadata added above must not survive into frame 1.
  ASSERT_TRUE(receiver->Receive(frame, 5s));
  EXPECT_EQ(frame.GetFrameCounter(), 1u);
  EXPECT_TRUE(frame.GetMetaData().empty());
}

TEST(VrexTcrReceiverLoopback, StartNamesAddressAndPortWhenThePortIsTaken) {
  const Stream stream{64, 32, hc::DataType::UInt16, 512};
  auto first = MakeReceiver(stream);
  first->Start();
  const int port = first->LocalPort();
  // The replacement is built while the first one holds the port; it starts once that stopped.
  hc::VrexTcrReceiver second("127.0.0.1", "", port, stream.type, stream.width, stream.height, 8,
                             stream.PacketSize(), hc::ExtendedInfoMode::None, kTopic);
  // Starting on a port still bound by the first receiver must throw, and the message must name
  // address and port.
  try {
    second.Start();
    ADD_FAILURE() << "bound a taken port";
  } catch (const hc::Exception& e) {
    EXPECT_NE(e.Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.Message();
  }
  // A failed Start() leaves the receiver not running, and the same object can start later.
  EXPECT_FALSE(second.IsRunning());
  first->Stop();
  // Once the first receiver releases the port, the object that failed binds it.
  second.Start();
  EXPECT_EQ(second.LocalPort(), port);
}

// The streaming adapter base as a device adapter uses it.
class TestAdapter : public hc::ComAdptVrex {
 public:
  // What a window change does after reprogramming the box.
  std::unique_ptr<hc::VrexTcrReceiver> Rebuild(int width, int height, int packetSize) {
    // Builds a receiver for a new window from the adapter's configuration without installing it;
    // the caller installs it with InstallReceiver.
    return BuildReceiver(width, height, packetSize);
  }
};

class ComAdptVrexLoopback : public ::testing::Test {
 protected:
  // 64 x 32 UInt16 frames of 4096 bytes in 512-byte payloads, 8 packets each.
  static constexpr Stream kFull{64, 32, hc::DataType::UInt16, 512};

  void SetUp() override {
    // The base configuration every test starts from, applied before InitialiseUser reads it.
    kivex::zembo::test::ConfigureStreamBase(kFull.width, kFull.height, kFull.PacketSize(), kTopic,
                                            16);
    adapter.InitialiseUser();
  }
  // The configuration is a singleton, so clearing it keeps properties one test defines from
  // reaching the next.
  void TearDown() override { hc::Config::Instance().Clear(); }

  // Returns the message of an hc::Exception or "" when the call returns normally; other exception
  // types pass through.
  static std::string ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const hc::Exception& e) {
      return e.Message();
    }
    return "";
  }

  TestAdapter adapter;
};

TEST_F(ComAdptVrexLoopback, StartReceiveStopThroughTheHooks) {
  hc::DataFrame frame;
  bool received = true;
  bool timedout = false;
  const auto receive = [&](double timeout) {
    adapter.ReceiveUser(frame, received, timeout, timedout);
  };
  // Before StartUser no receiver is running, and ReceiveUser throws instead of waiting.
  EXPECT_EQ(ErrorOf([&] { receive(0.1); }), "No acquisition running");

  adapter.StartUser();
  ASSERT_TRUE(adapter.IsAcquiring());
  hc::VrexTcrReceiver* receiver = adapter.GetReceiver();
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(receiver->GetFrameWidth(), kFull.width);
  EXPECT_EQ(receiver->GetPacketsPerFrame(), 8u);
  EXPECT_EQ(receiver->GetExtendedInfo(), hc::ExtendedInfoMode::Header);

  // Nothing is sending yet, so a 0.2 s receive reports a timeout and no frame; the timeout is
  // given in seconds.
  receive(0.2);
  EXPECT_FALSE(received);
  EXPECT_TRUE(timedout);

  const StreamPlan plan = MakePlan(kFull, receiver->LocalPort(), 10, 2ms);
  const ExpectedFrames expected(plan);
  StreamGenerator generator;
  generator.Start(plan);
  for (std::uint64_t n = 0; n < 10; ++n) {
    receive(5.0);
    ASSERT_TRUE(received) << "frame " << n;
    EXPECT_FALSE(timedout);
    EXPECT_EQ(frame.GetFrameCounter(), n);
    EXPECT_TRUE(frame.Data() == expected[n]);
    EXPECT_NE(frame.FindMetaData("MetaTimestamp"), nullptr);
  }
  EXPECT_EQ(adapter.GetReceiverStatistics().framesDelivered, 10u);

  adapter.StopUser();
  EXPECT_FALSE(adapter.IsAcquiring());
  EXPECT_FALSE(receiver->IsRunning());
  EXPECT_EQ(ErrorOf([&] { receive(0.1); }), "No acquisition running");

  // A second acquisition reuses the receiver it built.
  adapter.StartUser();
  // Same pointer: StartUser reuses the receiver rather than building a new one.
  EXPECT_EQ(adapter.GetReceiver(), receiver);
  EXPECT_TRUE(receiver->IsRunning());
  adapter.StopUser();
}

TEST_F(ComAdptVrexLoopback, StartRefusesAReceiverItCannotBuild) {
  hc::Config::Instance().DefineDeviceProperty("MtuSize", "1000");  // 922 does not divide 4096
  // The refusal comes out of StartUser before any receiver is installed.
  EXPECT_NE(ErrorOf([&] { adapter.StartUser(); }).find("does not divide"), std::string::npos);
  EXPECT_FALSE(adapter.IsAcquiring());
  EXPECT_EQ(adapter.GetReceiver(), nullptr);
}

TEST_F(ComAdptVrexLoopback, TheReceiverTakesOnlyTheSenderTheDevicePropertiesName) {
  auto& config = hc::Config::Instance();
  const std::uint16_t boxPort = kivex::zembo::test::FreeLoopbackUdpPort();
  config.DefineDeviceProperty("ZemboVrexLocalIP", "127.0.0.1");
  config.DefineDeviceProperty("ZemboVrexPort", std::to_string(boxPort));
  config.DefineDeviceProperty("ZemboQuipaAppTag", "9");
  adapter.StartUser();
  StreamPlan ours = MakePlan(kFull, adapter.GetReceiver()->LocalPort(), 10, 2ms);
  ours.sourcePort = boxPort;
  ours.appTag = 9;
  struct Sender {
    const char* name;
    std::function<void(StreamPlan&)> change;
  };
  const Sender others[] = {
      {"another address", [](StreamPlan& p) { p.sourceAddress = "127.0.0.2"; }},
      {"another port", [](StreamPlan& p) { p.sourcePort = 0; }},
      {"another tag", [](StreamPlan& p) { p.appTag = 10; }},
  };
  // Sums every foreign datagram sent, to match against the receiver's foreign count.
  std::uint64_t foreignSent = 0;
  for (const auto& other : others) {
    StreamPlan plan = ours;
    other.change(plan);
    StreamGenerator generator;
    generator.Start(plan);
    // Each foreign sender finishes before the next starts, so their streams never overlap.
    ASSERT_TRUE(WaitFor([&] { return !generator.Running(); }, 10s)) << other.name;
    foreignSent += generator.Stats().packetsSent;
  }
  // All foreign datagrams are counted before our box starts, so later counts separate the two
  // cleanly.
  ASSERT_TRUE(WaitFor(
      [&] { return adapter.GetReceiverStatistics().foreignDatagrams == foreignSent; }, 10s));
  StreamGenerator box;
  box.Start(ours);
  hc::DataFrame frame;
  bool received = false;
  bool timedout = false;
  for (std::uint64_t n = 0; n < 10; ++n) {
    adapter.ReceiveUser(frame, received, 5.0, timedout);
    ASSERT_TRUE(received) << "frame " << n;
    EXPECT_EQ(frame.GetFrameCounter(), n);
  }
  // The sender's counters are final once its thread has ended.
  ASSERT_TRUE(WaitFor([&] { return !box.Running(); }, 10s));
  adapter.StopUser();
  const auto s = adapter.GetReceiverStatistics();
  EXPECT_EQ(s.packetsReceived, box.Stats().packetsSent);
  EXPECT_EQ(s.foreignDatagrams, foreignSent);
  EXPECT_EQ(s.framesDelivered, 10u);
}

TEST_F(ComAdptVrexLoopback, StartRefusesSenderPropertiesItCannotRead) {
  struct Case {
    const char* property;
    const char* value;
    const char* cause;
  };
  const Case cases[] = {
      {"ZemboVrexLocalIP", "box.local", "'box.local' is not a dotted IPv4 address"},
      {"ZemboVrexPort", "twenty", "\"ZemboVrexPort\" 'twenty' is not an integer"},
      {"ZemboVrexPort", "70000", "port 70000 is outside 0..65535"},
      {"ZemboQuipaAppTag", "", "\"ZemboQuipaAppTag\" '' is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    // Each case starts from the base stream configuration and sets one unreadable property, with a
    // fresh adapter, so no receiver from an earlier case is in place.
    kivex::zembo::test::ConfigureStreamBase(kFull.width, kFull.height, kFull.PacketSize(), kTopic,
                                            16);
    hc::Config::Instance().DefineDeviceProperty(c.property, c.value);
    TestAdapter fresh;
    fresh.InitialiseUser();
    const std::string error = ErrorOf([&] { fresh.StartUser(); });
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_FALSE(fresh.IsAcquiring());
    // Null receiver: the property was rejected before any receiver was built.
    EXPECT_EQ(fresh.GetReceiver(), nullptr);
  }
}

TEST_F(ComAdptVrexLoopback, ARebuiltReceiverStaysWithinTheBufferBudget) {
  // 16 buffers: 64 KiB for the 64 x 32 detector, 10 MiB for 640 x 512 frames.
  hc::StreamSettings settings = hc::Config::Instance().GetStreamSettings();
  // 1 MiB against 16 buffers: 256 x 128 x 2 = 65536 bytes x 16 = 1 MiB exactly fits, 640 x 512 x 2
  // x 16 = 10 MiB does not, and 320 x 128 x 2 x 16 = 1.25 MiB is refused with the need rounded up
  // to 2 MiB.
  settings.bufferMiB = 1;
  hc::Config::Instance().SetStreamSettings(settings);
  adapter.InitialiseUser();
  adapter.StartUser();
  adapter.StopUser();
  // Tracks the last receiver accepted, since each refused case must leave it in place.
  const hc::VrexTcrReceiver* installed = adapter.GetReceiver();
  struct Case {
    int width;
    int height;
    int packetSize;
    std::string refusal;  // "" = built
  };
  const Case cases[] = {
      {64, 32, 590, ""},
      {256, 128, 8270, ""},  // 1 MiB exactly
      {640, 512, 8270,
       "16 frames of 655360 bytes needs 10 MiB, more than the stream buffer "
       "budget of 1 MiB (stream.bufferMiB)"},
      {320, 128, 8270, "needs 2 MiB"},  // 1.25 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const std::string error =
        ErrorOf([&] { adapter.InstallReceiver(adapter.Rebuild(c.width, c.height, c.packetSize)); });
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(adapter.GetReceiver()->GetFrameWidth(), c.width);
      installed = adapter.GetReceiver();
    } else {
      // Refused before anything was built: the receiver in place stays.
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_EQ(adapter.GetReceiver(), installed);
    }
  }
}

TEST_F(ComAdptVrexLoopback, AReinstalledReceiverTakesOverWhileAReaderWaits) {
  // What a window change does: stop, install a receiver for the new size, start again, while
  // the framework's acquisition thread keeps calling ReceiveUser.
  const Stream window{32, 16, hc::DataType::UInt16, 256};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> fullFrames{0};
  std::atomic<std::size_t> windowFrames{0};
  std::atomic<std::size_t> badFrames{0};
  // Expected pixels for both shapes are built up front; the reader tells the shapes apart only by
  // frame width.
  const ExpectedFrames expectedFull(MakePlan(kFull, 1, 0, 0ns));
  const ExpectedFrames expectedWindow(MakePlan(window, 1, 0, 0ns));
  std::thread reader([&] {
    hc::DataFrame frame;
    while (!stop) {
      bool received = false;
      bool timedout = false;
      try {
        // A 20 ms timeout keeps the loop checking its stop flag.
        adapter.ReceiveUser(frame, received, 0.02, timedout);
      } catch (const hc::Exception&) {
        std::this_thread::sleep_for(1ms);  // between acquisitions
        continue;
      }
      if (!received) {
        continue;
      }
      // Width alone decides the shape: 32 for the window, 64 for the full frame.
      const bool isWindow = frame.GetWidth() == window.width;
      const auto& expected = isWindow ? expectedWindow : expectedFull;
      if (frame.Data() != expected[frame.GetFrameCounter()]) {
        ++badFrames;
      }
      ++(isWindow ? windowFrames : fullFrames);
    }
  });

  StreamGenerator generator;
  adapter.StartUser();
  generator.Start(MakePlan(kFull, adapter.GetReceiver()->LocalPort(), 0, 2ms));
  EXPECT_TRUE(WaitFor([&] { return fullFrames >= 5; }, 10s));

  // Rounds alternate window, full, window; each installs a new receiver on a new port and restarts
  // the generator at that port.
  for (int round = 0; round < 3; ++round) {
    adapter.StopUser();
    const auto& s = round % 2 == 0 ? window : kFull;
    adapter.InstallReceiver(MakeReceiver(s, 8));
    adapter.StartUser();
    generator.Start(MakePlan(s, adapter.GetReceiver()->LocalPort(), 0, 2ms));
    auto& counter = round % 2 == 0 ? windowFrames : fullFrames;
    // Counted from here, so each round needs five new frames of its own shape.
    const std::size_t before = counter;
    EXPECT_TRUE(WaitFor([&] { return counter >= before + 5; }, 10s)) << "round " << round;
  }
  adapter.StopUser();
  generator.Stop();
  // The flag is set after StopUser, so the reader's last calls may throw, which it catches, and
  // join() returns.
  stop = true;
  reader.join();
  EXPECT_EQ(badFrames, 0u);
}

}  // namespace
