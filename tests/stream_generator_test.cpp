// The simulated streaming unit on loopback, received by a plain UDP socket: pacing, frame
// content, geometry mismatches, faults, stopping and restarting.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"
#include "support/loopbackUdp.h"
#include "zembo/sim/streamGenerator.h"

namespace {

using namespace std::chrono_literals;
using kivex::zembo::DecodeVrexHeader;
using kivex::zembo::kVrexHeaderSize;
using kivex::zembo::VrexByteOrder;
using kivex::zembo::VrexPacketHeader;
using kivex::zembo::VrexPayload;
using kivex::zembo::test::BindLoopbackUdp;
using kivex::zembo::test::LoopbackSocket;
using kivex::zembo::test::ReceiveDatagram;
using zembo::sim::SampleType;
using zembo::sim::StreamFaults;
using zembo::sim::StreamGenerator;
using zembo::sim::StreamPlan;
using zembo::sim::StreamStats;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 with a buffer large enough that loopback loses nothing.
class Sink {
 public:
  // 16 << 20 is 16 MiB. The unpaced tests only read after the generator has stopped, so every
  // datagram of a run has to wait in this buffer until Drain collects it.
  Sink() : socket(BindLoopbackUdp({.receiveBufferBytes = 16 << 20})) {}

  std::uint16_t Port() const { return socket.port; }

  // Collects datagrams until `done` holds or `limit` passes.
  template <typename Done>
  void ReceiveUntil(Done done, std::chrono::milliseconds limit) {
    // The deadline is fixed once. `done` is checked before every receive, including the first, so
    // a predicate that already holds reads nothing.
    const auto deadline = Clock::now() + limit;
    while (!done(received)) {
      // Rounding up keeps a remainder such as 0.3 ms as a 1 ms wait instead of 0. A nonpositive
      // count therefore means the deadline has really passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // A single wait that times out ends the loop. If nothing arrives for the rest of the time,
      // the remaining time is used up anyway.
      if (left.count() <= 0 || !ReceiveOne(left)) {
        return;
      }
    }
  }
  // The predicate never holds, so this collects until `duration` is spent.
  void ReceiveFor(std::chrono::milliseconds duration) {
    ReceiveUntil([](const std::vector<Bytes>&) { return false; }, duration);
  }
  // Collects until nothing has come for `quiet` (at most 10 s).
  void Drain(std::chrono::milliseconds quiet = 150ms) {
    // The 10 s cap keeps Drain from running forever if a sender never goes quiet.
    const auto deadline = Clock::now() + 10s;
    // The body is empty because ReceiveOne does the work in the condition. The deadline is only
    // checked between datagrams, so the last wait can run up to `quiet` past it.
    while (Clock::now() < deadline && ReceiveOne(quiet)) {
    }
  }

  // Every datagram in arrival order. Tests read it, clear it between runs or move it out.
  std::vector<Bytes> received;

 private:
  // Returns false when the timeout passes with nothing received; callers treat that as silence.
  bool ReceiveOne(std::chrono::milliseconds timeout) {
    auto datagram = ReceiveDatagram(socket.fd.get(), timeout);
    if (!datagram) {
      return false;
    }
    received.push_back(std::move(*datagram));
    return true;
  }

  LoopbackSocket socket;
};

// 64 x 32 UInt16 = 4096 bytes in 4 packets of 512 PDUs.
StreamPlan SmallPlan(std::uint16_t port) {
  // Period, sample type, maxFrames and addresses keep StreamPlan's defaults. Later tests rely on
  // those defaults being unpaced and 2 bytes per PDU, e.g. 512 PDUs make 1024 payload bytes per
  // packet.
  StreamPlan plan;
  plan.destPort = port;
  plan.topicId = 7;
  plan.appTag = 0xA5A5;
  plan.detectorWidth = 64;
  plan.detectorHeight = 32;
  plan.pdusPerPacket = 512;
  plan.packetsPerFrame = 4;
  return plan;
}

// Polls every 2 ms and returns the final state, so true means stopped. Plans with maxFrames stop
// on their own, and this waits for that.
bool WaitStopped(const StreamGenerator& generator, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (generator.Running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  return !generator.Running();
}

// The decoded header with the whole datagram it came from, kept so VrexPayload can find the
// payload inside it.
struct Received {
  VrexPacketHeader header;
  Bytes datagram;
};

// A datagram that fails to decode records a non-fatal failure and is left out. Callers get only
// decodable packets, in arrival order.
std::vector<Received> Parse(const std::vector<Bytes>& datagrams) {
  std::vector<Received> out;
  for (const Bytes& datagram : datagrams) {
    const auto header = DecodeVrexHeader(datagram);
    EXPECT_TRUE(header.has_value()) << "datagram of " << datagram.size() << " bytes";
    if (header) {
      out.push_back({*header, datagram});
    }
  }
  return out;
}

// The payload bytes a frame's packets should carry: the frame, cut or padded with zeros.
Bytes Expected(const StreamPlan& plan, std::uint64_t counter) {
  const auto frame = StreamGenerator::FrameBytes(plan, counter);
  // The wire size is packets × PDUs × sample size, independent of the frame. For example, 5 × 512
  // × 2 = 5120 bytes from a 4096-byte frame ends in 1024 zero bytes, and 2 × 512 × 2 = 2048 keeps
  // only the frame's first half.
  Bytes out(std::size_t{plan.packetsPerFrame} * plan.pdusPerPacket *
                zembo::sim::SampleSize(plan.sampleType),
            0);
  // The min covers both cases: a frame longer or shorter than the wire area.
  std::memcpy(out.data(), frame.data(), std::min(out.size(), frame.size()));
  return out;
}

// The packets of one frame, in order, reassemble into the scene's frame.
void CheckFrame(const StreamPlan& plan, std::uint32_t counter,
                const std::vector<Received>& packets) {
  SCOPED_TRACE(counter);
  // ASSERT in a void helper only leaves the helper. The trace tags each failure with the frame
  // counter.
  ASSERT_EQ(packets.size(), plan.packetsPerFrame);
  Bytes assembled;
  for (std::uint32_t i = 0; i < packets.size(); ++i) {
    // The packets are kept in arrival order, so this also checks that a frame's packets arrive 0,
    // 1, 2, … with none missing or repeated.
    ASSERT_EQ(packets[i].header.packetIndex, i);
    // Every packet of a frame carries the frame's timestamp, not its own send time.
    ASSERT_EQ(packets[i].header.timestampNs, packets[0].header.timestampNs);
    const auto bytes = VrexPayload(packets[i].header, packets[i].datagram);
    ASSERT_TRUE(bytes.has_value());
    assembled.insert(assembled.end(), bytes->begin(), bytes->end());
  }
  ASSERT_EQ(assembled, Expected(plan, counter));
}

// Checks every header against the plan and every frame's payloads against the scene. Returns
// the frame counters seen, in order of arrival of their first packet.
std::vector<std::uint32_t> CheckFrames(const StreamPlan& plan,
                                       const std::vector<Bytes>& datagrams) {
  // Payload bytes per packet, e.g. 512 PDUs × 2 bytes = 1024.
  const std::size_t payload = plan.pdusPerPacket * zembo::sim::SampleSize(plan.sampleType);
  // The map visits frames by counter for checking, while `order` keeps the arrival order of each
  // frame's first packet.
  std::map<std::uint32_t, std::vector<Received>> frames;
  std::vector<std::uint32_t> order;
  for (Received& r : Parse(datagrams)) {
    EXPECT_EQ(r.header.byteOrder,
              plan.bigEndianPixels ? VrexByteOrder::BigEndian : VrexByteOrder::LittleEndian);
    EXPECT_EQ(r.header.payloadLength, payload);
    EXPECT_EQ(r.header.topicId, plan.topicId);
    EXPECT_EQ(r.header.appTag, plan.appTag);
    EXPECT_EQ(r.header.packetsPerFrame, plan.packetsPerFrame);
    // The exact length also rules out trailing bytes after the payload.
    EXPECT_EQ(r.datagram.size(), kVrexHeaderSize + payload);
    if (frames.find(r.header.frameCounter) == frames.end()) {
      order.push_back(r.header.frameCounter);
    }
    // Moving is fine: the counter was read above, and `r` lives in the temporary vector Parse
    // returned.
    frames[r.header.frameCounter].push_back(std::move(r));
  }
  for (const auto& [counter, packets] : frames) {
    CheckFrame(plan, counter, packets);
  }
  return order;
}

TEST(StreamGenerator, PacedFramesArriveWholeAndOnTime) {
  Sink sink;
  StreamPlan plan = SmallPlan(sink.Port());
  // At 10 ms per frame, 700 ms gives about 70 frames. The bounds 40 to 160 below leave room for
  // scheduling jitter.
  plan.period = 10ms;
  StreamGenerator generator;
  // Taken before and after Start to bracket the moment the first frame falls due.
  const auto before = std::chrono::system_clock::now();
  generator.Start(plan);
  const auto after = std::chrono::system_clock::now();
  EXPECT_TRUE(generator.Running());
  EXPECT_EQ(generator.Plan(), plan);
  sink.ReceiveFor(700ms);
  generator.Stop();
  EXPECT_FALSE(generator.Running());
  // Collects datagrams still in flight when Stop returned.
  sink.Drain();

  const StreamStats stats = generator.Stats();
  EXPECT_GE(stats.framesSent, 40u);
  EXPECT_LE(stats.framesSent, 160u);
  EXPECT_EQ(stats.packetsSent, stats.framesSent * 4);
  // Each datagram is the header plus 512 PDUs × 2 bytes.
  EXPECT_EQ(stats.bytesSent, stats.packetsSent * (kVrexHeaderSize + 1024));
  EXPECT_EQ(stats.sendErrors, 0u);
  EXPECT_EQ(stats.geometryMismatches, 0u);
  EXPECT_EQ(stats.starts, 1u);

  const auto counters = CheckFrames(plan, sink.received);
  // Loopback with the large buffer loses nothing, so every frame counted as sent must arrive.
  ASSERT_EQ(counters.size(), stats.framesSent);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    // Frames arrive in counter order 0, 1, 2, … with no gap.
    EXPECT_EQ(counters[i], i);
  }
  // Timestamps follow the schedule exactly and count TAI, 37 s ahead of UTC since 2017; the
  // first frame is due when Start takes the plan.
  const auto received = Parse(sink.received);
  const std::uint64_t first = received.front().header.timestampNs;
  for (const Received& r : received) {
    // Frame n carries first + n × 10,000,000 ns whatever its actual send time, so timestamps
    // measure the schedule, not the jitter.
    EXPECT_EQ(r.header.timestampNs - first, r.header.frameCounter * 10'000'000ull);
  }
  auto nanoseconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  // Removing the TAI offset gives a system_clock value, which must fall between the two readings
  // taken around Start.
  const auto firstUtc = static_cast<std::int64_t>(first) - 37'000'000'000LL;
  EXPECT_GE(firstUtc, nanoseconds(before));
  EXPECT_LE(firstUtc, nanoseconds(after));
}

TEST(StreamGenerator, FramesMatchTheSceneForEveryLayout) {
  struct Case {
    const char* name;
    SampleType type;
    bool bigEndian;
    bool offload;
    std::vector<int> columns;
    std::vector<int> rows;
    std::uint32_t pdus;
    std::uint32_t packets;
  };
  std::vector<int> columns(32);
  // Columns 10 to 41, 32 in all.
  std::iota(columns.begin(), columns.end(), 10);
  const std::vector<int> rows{0, 3, 4, 5, 6, 7, 8, 31};
  // Every case fills its packets exactly, hence no geometry mismatches. The full frames are 64 ×
  // 32 samples, e.g. Float 8192 bytes = 2 × 1024 × 4 and Byte 2048 = 32 × 64 × 1. The crop is 32
  // columns × 8 rows × 2 = 512 bytes = 4 × 64 × 2.
  const Case cases[] = {
      {"UInt16 little-endian, offload", SampleType::UInt16, false, true, {}, {}, 512, 4},
      {"UInt16 big-endian, no offload", SampleType::UInt16, true, false, {}, {}, 512, 4},
      {"Float big-endian", SampleType::Float, true, true, {}, {}, 1024, 2},
      {"Double, one packet", SampleType::Double, false, true, {}, {}, 2048, 1},
      {"Byte, many packets", SampleType::Byte, false, true, {}, {}, 64, 32},
      {"cropped UInt16", SampleType::UInt16, false, true, columns, rows, 64, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case keeps one case's datagrams out of the next.
    Sink sink;
    StreamPlan plan = SmallPlan(sink.Port());
    plan.sampleType = c.type;
    plan.bigEndianPixels = c.bigEndian;
    plan.segmentationOffload = c.offload;
    plan.columns = c.columns;
    plan.rows = c.rows;
    plan.pdusPerPacket = c.pdus;
    plan.packetsPerFrame = c.packets;
    plan.maxFrames = 20;  // more than a scene cycle, unpaced
    StreamGenerator generator;
    generator.Start(plan);
    ASSERT_TRUE(WaitStopped(generator));
    sink.Drain();
    const StreamStats stats = generator.Stats();
    EXPECT_EQ(stats.framesSent, 20u);
    EXPECT_EQ(stats.geometryMismatches, 0u);
    EXPECT_EQ(CheckFrames(plan, sink.received).size(), 20u);
  }
}

TEST(StreamGenerator, SendsWhatTheRegistersSayWhenTheyDisagreeWithTheFrame) {
  // The frame has 4096 bytes.
  struct Case {
    const char* name;
    std::uint32_t pdus;
    std::uint32_t packets;
    bool mismatch;
  };
  // Wire sizes against the 4096-byte frame: 5 × 1024 = 5120 adds a zero packet. 3 × 1536 = 4608
  // leaves the last packet 1024 frame bytes and 512 zeros. 2 × 1024 = 2048 never sends the second
  // half.
  const Case cases[] = {
      {"matching", 512, 4, false},
      {"one packet too many", 512, 5, true},
      {"last packet straddles the end", 768, 3, true},
      {"frame cut short", 512, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    StreamPlan plan = SmallPlan(sink.Port());
    plan.pdusPerPacket = c.pdus;
    plan.packetsPerFrame = c.packets;
    plan.maxFrames = 3;
    StreamGenerator generator;
    generator.Start(plan);
    ASSERT_TRUE(WaitStopped(generator));
    sink.Drain();
    // A mismatch is counted once per frame, so 3 frames give 3.
    EXPECT_EQ(generator.Stats().geometryMismatches, c.mismatch ? 3u : 0u);
    // Whatever the mismatch, CheckFrames compares against Expected, which pads or cuts the frame
    // the same way.
    EXPECT_EQ(CheckFrames(plan, sink.received).size(), 3u);
  }
}

// Which (frame, packet) pairs arrived, in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Arrivals(const std::vector<Bytes>& datagrams) {
  // One pair per decodable datagram, duplicates included, so ordering and copies can be compared.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Received& r : Parse(datagrams)) {
    out.emplace_back(r.header.frameCounter, r.header.packetIndex);
  }
  return out;
}

// Frame, packet and length of each datagram in order of arrival: what a fault changes.
std::vector<std::array<std::size_t, 3>> Wire(const std::vector<Bytes>& datagrams) {
  // The length is included so truncation shows when two runs are compared.
  std::vector<std::array<std::size_t, 3>> out;
  for (const Received& r : Parse(datagrams)) {
    out.push_back({r.header.frameCounter, r.header.packetIndex, r.datagram.size()});
  }
  return out;
}

struct FaultRun {
  StreamStats stats;
  std::vector<Bytes> datagrams;
};

// 10 unpaced frames of 8 packets with `faults`.
FaultRun RunWithFaults(const StreamFaults& faults, bool offload = true) {
  Sink sink;
  StreamPlan plan = SmallPlan(sink.Port());
  plan.pdusPerPacket = 256;
  plan.packetsPerFrame = 8;
  plan.maxFrames = 10;
  plan.segmentationOffload = offload;
  StreamGenerator generator;
  // Faults are set before Start so they already apply to frame 0.
  generator.SetFaults(faults);
  generator.Start(plan);
  EXPECT_TRUE(WaitStopped(generator));
  sink.Drain();
  return {generator.Stats(), std::move(sink.received)};
}

TEST(StreamGenerator, EachFaultHasItsNamedEffect) {
  constexpr std::uint64_t kPackets = 80;  // 10 frames x 8
  // A whole packet: header plus 256 PDUs × 2 bytes.
  constexpr std::size_t kFull = kVrexHeaderSize + 512;
  {
    SCOPED_TRACE("loss");
    const FaultRun run = RunWithFaults({.lossRatio = 1.0});
    EXPECT_TRUE(run.datagrams.empty());
    // Frames are counted as sent even when every packet of them is dropped.
    EXPECT_EQ(run.stats.framesSent, 10u);
    EXPECT_EQ(run.stats.packetsDropped, kPackets);
    EXPECT_EQ(run.stats.packetsSent, 0u);
  }
  {
    SCOPED_TRACE("duplication");
    const FaultRun run = RunWithFaults({.duplicateRatio = 1.0});
    EXPECT_EQ(run.stats.packetsDuplicated, kPackets);
    EXPECT_EQ(run.stats.packetsSent, 2 * kPackets);
    const auto arrivals = Arrivals(run.datagrams);
    ASSERT_EQ(arrivals.size(), 2 * kPackets);
    for (std::size_t i = 0; i < arrivals.size(); i += 2) {
      // Each copy follows its original directly.
      EXPECT_EQ(arrivals[i], arrivals[i + 1]);
      // Datagram pair i / 2 is packet (i / 2) % 8 of its frame, e.g. i = 18 gives packet 1 of
      // frame 1.
      EXPECT_EQ(arrivals[i].second, (i / 2) % 8);
    }
  }
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "reordering, offload" : "reordering");
    const FaultRun run = RunWithFaults({.reorderRatio = 1.0}, offload);
    // One count per swapped pair: 8 packets make 4 pairs per frame, 40 in 10 frames.
    EXPECT_EQ(run.stats.packetsReordered, kPackets / 2);
    const auto arrivals = Arrivals(run.datagrams);
    ASSERT_EQ(arrivals.size(), kPackets);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      // Every pair swaps within its frame: 1, 0, 3, 2, ...
      EXPECT_EQ(arrivals[i].first, i / 8);
      // XOR 1 maps 0↔1, 2↔3, … e.g. i = 9 expects frame 1, packet 0.
      EXPECT_EQ(arrivals[i].second, (i % 8) ^ 1u);
    }
  }
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "truncation, offload" : "truncation");
    const FaultRun run = RunWithFaults({.truncateRatio = 1.0}, offload);
    EXPECT_EQ(run.stats.packetsTruncated, kPackets);
    ASSERT_EQ(run.datagrams.size(), kPackets);
    for (const Received& r : Parse(run.datagrams)) {
      // Parse still decodes each header, so truncation only shortens the payload, which
      // VrexPayload then refuses.
      EXPECT_LT(r.datagram.size(), kFull);
      EXPECT_FALSE(VrexPayload(r.header, r.datagram).has_value());
    }
    EXPECT_LT(run.stats.bytesSent, kPackets * kFull);
  }
}

TEST(StreamGenerator, MixedFaultsAreCountedAsTheReceiverSeesThemAndRepeat) {
  const StreamFaults faults{.lossRatio = 0.25,
                            .duplicateRatio = 0.2,
                            .reorderRatio = 0.2,
                            .truncateRatio = 0.1,
                            .seed = 42};
  const FaultRun run = RunWithFaults(faults);
  const auto arrivals = Arrivals(run.datagrams);
  // packetsSent counts datagrams on the wire, copies included.
  EXPECT_EQ(arrivals.size(), run.stats.packetsSent);
  std::set<std::pair<std::uint32_t, std::uint32_t>> distinct(arrivals.begin(), arrivals.end());
  // There are 80 (frame, packet) pairs in 10 frames × 8. Each one never seen counts as a drop,
  // since loopback loses nothing itself.
  EXPECT_EQ(80 - distinct.size(), run.stats.packetsDropped);
  // Every arrival beyond the first of its pair is a duplicate.
  EXPECT_EQ(arrivals.size() - distinct.size(), run.stats.packetsDuplicated);
  std::size_t shortOnes = 0;
  for (const Received& r : Parse(run.datagrams)) {
    shortOnes += VrexPayload(r.header, r.datagram).has_value() ? 0 : 1;
  }
  EXPECT_GE(shortOnes, run.stats.packetsTruncated);  // a truncated datagram may be duplicated
  EXPECT_GT(run.stats.packetsDropped, 0u);
  EXPECT_GT(run.stats.packetsDuplicated, 0u);
  EXPECT_GT(run.stats.packetsReordered, 0u);
  EXPECT_GT(run.stats.packetsTruncated, 0u);

  // The same seed gives the same wire, with or without segmentation offload.
  EXPECT_EQ(Wire(RunWithFaults(faults).datagrams), Wire(run.datagrams));
  // The fault decisions must not depend on whether segmentation offload batches the sends.
  EXPECT_EQ(Wire(RunWithFaults(faults, false).datagrams), Wire(run.datagrams));
  StreamFaults otherSeed = faults;
  otherSeed.seed = 43;
  // A different seed has to change at least one datagram of the 80.
  EXPECT_NE(Wire(RunWithFaults(otherSeed).datagrams), Wire(run.datagrams));
}

TEST(StreamGenerator, FaultsChangeOnTheNextFrame) {
  Sink sink;
  StreamPlan plan = SmallPlan(sink.Port());
  // At 5 ms per frame, 12 datagrams below are 3 whole frames of 4 packets.
  plan.period = 5ms;
  StreamGenerator generator;
  generator.Start(plan);
  sink.ReceiveUntil([](const std::vector<Bytes>& d) { return d.size() >= 12; }, 5000ms);
  ASSERT_GE(sink.received.size(), 12u);
  generator.SetFaults({.lossRatio = 1.0});
  // Read after SetFaults: frames 0 to N − 1 are done, and frame N may be in progress.
  const std::uint64_t framesAtChange = generator.Stats().framesSent;
  const auto deadline = Clock::now() + 5s;
  // Waits for 5 more frames while still reading, so the datagrams of the frame in progress are
  // collected.
  while (generator.Stats().framesSent < framesAtChange + 5 && Clock::now() < deadline) {
    sink.ReceiveFor(10ms);
  }
  generator.Stop();
  sink.Drain();
  ASSERT_GE(generator.Stats().framesSent, framesAtChange + 5);
  for (const auto& [frame, packet] : Arrivals(sink.received)) {
    EXPECT_LE(frame, framesAtChange);  // the frame being sent at the change may finish
  }
  // Frames N + 1 to N + 4 at least are wholly dropped: 4 frames × 4 packets = 16.
  EXPECT_GE(generator.Stats().packetsDropped, 4 * 4u);
}

TEST(StreamGenerator, StopIsPrompt) {
  Sink sink;
  struct Case {
    const char* name;
    std::chrono::nanoseconds period;
    std::chrono::system_clock::time_point start;
    int frames;  // frames sent by the time of the stop; -1 = any
  };
  const Case cases[] = {
      {"long period", 10s, {}, 1},
      {"start an hour ahead", 10ms, std::chrono::system_clock::now() + 1h, 0},
      {"unpaced", 0s, {}, -1},
  };
  StreamGenerator generator;  // one for all cases: the frames are rendered once
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPlan plan = SmallPlan(sink.Port());
    // A bigger frame keeps the unpaced sender busy in its send calls.
    plan.detectorWidth = 640;
    plan.detectorHeight = 512;
    plan.pdusPerPacket = 4096;
    plan.packetsPerFrame = 80;
    plan.period = c.period;
    plan.start = c.start;
    // The generator is reused, so stats are reset for each case's frame count to stand alone.
    generator.ResetStats();
    generator.Start(plan);
    std::this_thread::sleep_for(50ms);  // let the sender settle into its wait or its sends
    EXPECT_TRUE(generator.Running());
    const auto before = Clock::now();
    generator.Stop();
    // Stop has to return within a second, whether the sender is waiting or sending.
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_FALSE(generator.Running());
    if (c.frames >= 0) {
      EXPECT_EQ(generator.Stats().framesSent, static_cast<std::uint64_t>(c.frames));
    }
  }
}

TEST(StreamGenerator, RestartBeginsAgainAtFrameZeroWherever) {
  Sink first;
  Sink second;
  StreamPlan plan = SmallPlan(first.Port());
  plan.period = 5ms;
  StreamGenerator generator;
  generator.Start(plan);
  // 16 datagrams are 4 whole frames at 4 packets each.
  first.ReceiveUntil([](const std::vector<Bytes>& d) { return d.size() >= 16; }, 5000ms);
  ASSERT_GE(first.received.size(), 16u);

  // Replacing the running plan: the old one is over once Start returns.
  StreamPlan moved = plan;
  moved.destPort = second.Port();
  moved.topicId = 8;
  // Start on a running generator replaces the plan in one call, without Stop.
  generator.Start(moved);
  // Collects the old plan's last datagrams. Nothing more may reach `first` after that, which the
  // check after the next wait confirms.
  first.Drain(20ms);
  const std::size_t firstTotal = first.received.size();
  second.ReceiveUntil([](const std::vector<Bytes>& d) { return d.size() >= 8; }, 5000ms);
  first.ReceiveFor(50ms);
  EXPECT_EQ(first.received.size(), firstTotal);
  const auto arrivals = Arrivals(second.received);
  ASSERT_GE(arrivals.size(), 8u);
  // The new plan restarts the counter: its first datagram is frame 0, packet 0.
  EXPECT_EQ(arrivals.front(), std::make_pair(0u, 0u));
  EXPECT_EQ(Parse(second.received).front().header.topicId, 8u);
  EXPECT_EQ(generator.Plan(), moved);
  EXPECT_EQ(generator.Stats().starts, 2u);

  generator.Stop();
  // ResetStats zeroes `starts` too, which the next Start brings to 1.
  generator.ResetStats();
  const StreamStats cleared = generator.Stats();
  EXPECT_EQ(cleared.framesSent, 0u);
  EXPECT_EQ(cleared.packetsSent, 0u);
  EXPECT_EQ(cleared.starts, 0u);
  // A stopped generator starts again from frame 0 as well.
  second.Drain(20ms);
  second.received.clear();
  moved.maxFrames = 2;
  generator.Start(moved);
  ASSERT_TRUE(WaitStopped(generator));
  second.Drain();
  // maxFrames = 2 gives exactly frames 0 and 1, whole and matching the scene.
  EXPECT_EQ(CheckFrames(moved, second.received), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(generator.Stats().starts, 1u);
}

TEST(StreamGenerator, SendErrorsAreCountedNotFatal) {
  // The sink in the block leaves a loopback port with no socket behind it.
  std::uint16_t closedPort = 0;
  {
    Sink gone;  // the port is free again once the socket is closed
    closedPort = gone.Port();
  }
  StreamPlan plan = SmallPlan(closedPort);
  plan.period = 1ms;
  plan.maxFrames = 20;
  StreamGenerator generator;
  generator.Start(plan);
  ASSERT_TRUE(WaitStopped(generator));
  const StreamStats stats = generator.Stats();
  // All 20 frames count as sent: a failed send neither stops the sender nor skips frames.
  EXPECT_EQ(stats.framesSent, 20u);
  EXPECT_GT(stats.sendErrors, 0u);
}

TEST(StreamGenerator, RefusesPlansItCannotSend) {
  Sink sink;
  struct Case {
    const char* name;
    void (*change)(StreamPlan&);
  };
  const Case cases[] = {
      {"destination not IPv4", [](StreamPlan& p) { p.destAddress = "300.1.1.1"; }},
      {"no destination", [](StreamPlan& p) { p.destAddress.clear(); }},
      {"destination port 0", [](StreamPlan& p) { p.destPort = 0; }},
      {"source not local", [](StreamPlan& p) { p.sourceAddress = "192.0.2.1"; }},
      {"source not IPv4", [](StreamPlan& p) { p.sourceAddress = "localhost"; }},
      {"TTL 0", [](StreamPlan& p) { p.ttl = 0; }},
      {"text samples", [](StreamPlan& p) { p.sampleType = SampleType::String; }},
      {"empty detector", [](StreamPlan& p) { p.detectorHeight = 0; }},
      {"column outside",
       [](StreamPlan& p) {
         // Column 64 equals the width, so it is one past the last column, 63.
         p.columns = {0, 64};
       }},
      {"row outside", [](StreamPlan& p) { p.rows = {-1}; }},
      {"payload beyond a datagram", [](StreamPlan& p) { p.pdusPerPacket = 32736; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPlan plan = SmallPlan(sink.Port());
    c.change(plan);
    StreamGenerator generator;
    // A fresh generator per case, so each refusal is tested alone and leaves the generator
    // stopped.
    EXPECT_THROW(generator.Start(plan), std::runtime_error);
    EXPECT_FALSE(generator.Running());
  }
  // The largest payload that fits is fine.
  StreamPlan largest = SmallPlan(sink.Port());
  // 32735 × 2 + 36 = 65,506 bytes, within the limit.
  largest.pdusPerPacket = 32735;
  // One frame lets the generator stop on its own.
  largest.maxFrames = 1;
  StreamGenerator generator;
  EXPECT_NO_THROW(generator.Start(largest));
  EXPECT_TRUE(WaitStopped(generator));
}

}  // namespace
