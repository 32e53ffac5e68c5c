// The frame assembler from tables of datagrams, and the receiver's geometry checks: no socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/receiver/frameAssembler.h"
#include "zembo/receiver/poolBudget.h"
#include "zembo/receiver/senderFilter.h"

namespace hvl::tcr::common {
using kivex::zembo::EncodeVrexHeader;
using kivex::zembo::kVrexHeaderSize;
using kivex::zembo::kVrexVersion;
using zembo::receiver::AssembledFrame;
using zembo::receiver::ClassifyDatagram;
using zembo::receiver::DatagramOrigin;
using zembo::receiver::Endpoint;
using zembo::receiver::ExpectedSender;
using zembo::receiver::FrameAssembler;
using zembo::receiver::FrameEnd;
using zembo::receiver::FrameStatus;
using zembo::receiver::StreamGeometry;
using zembo::receiver::ToHostByteOrder;
using zembo::receiver::VrexByteOrder;
using zembo::receiver::VrexPacketHeader;

// Gtest picks up this PrintTo overload by argument-dependent lookup, so it sits beside
// StreamStatistics rather than in the anonymous namespace below. A failed EXPECT_EQ on a whole
// statistics record then prints every counter by name, plus the first foreign sender as text,
// instead of raw bytes.
void PrintTo(const StreamStatistics& s, std::ostream* out) {
  *out << "{received " << s.packetsReceived << ", accepted " << s.packetsAccepted << ", lost "
       << s.packetsLost << ", moves " << s.payloadMoves << ", duplicates " << s.duplicates
       << ", stale " << s.stale << ", otherTopic " << s.otherTopic << ", wrongSize " << s.wrongSize
       << ", badHeader " << s.badHeader << ", badGeometry " << s.badGeometry << ", completed "
       << s.framesCompleted << ", delivered " << s.framesDelivered << ", dropped "
       << s.framesDropped << ", timedOut " << s.framesTimedOut << ", droppedAtQueue "
       << s.framesDroppedAtQueue << ", restarts " << s.counterRestarts << ", foreign "
       << s.foreignDatagrams << " (" << s.foreignBytes << " bytes, first from "
       << zembo::receiver::EndpointText(s.FirstForeignSender()) << ")}";
}

namespace {

using namespace std::chrono_literals;
using Clock = FrameAssembler::Clock;

// The three constants fix the small test stream: topic 7, with 4 packets of 16 payload bytes each,
// so one frame holds 64 bytes.
constexpr std::uint32_t kTopic = 7;
constexpr std::size_t kPayload = 16;
constexpr std::uint32_t kPackets = 4;

// Every test starts from this geometry with its own pool size. A frame is abandoned after 100 ms
// without a new datagram. Tests that need other payload or packet counts overwrite the fields
// afterwards.
StreamGeometry SmallGeometry(std::size_t poolFrames = 4) {
  StreamGeometry geometry;
  geometry.topicId = kTopic;
  geometry.payloadBytes = kPayload;
  geometry.packetsPerFrame = kPackets;
  geometry.poolFrames = poolFrames;
  geometry.frameTimeout = 100ms;
  return geometry;
}

// Payload bytes that differ from frame to frame and packet to packet.
std::byte PatternByte(std::uint32_t counter, std::uint32_t packet, std::size_t offset) {
  // Mixes counter, packet index and offset, then keeps the low 8 bits, so a payload placed in the
  // wrong slot or the wrong frame shows up as different bytes. For counter 1, packet 2, offset 3:
  // 131 + 34 + 9 = 174.
  return static_cast<std::byte>((counter * 131u + packet * 17u + offset * 3u) & 0xFFu);
}

// Builds the bytes a correctly assembled frame must hold. Packet p's pattern starts at offset p *
// payloadBytes, and the payloads follow one another with no gap. Callers pass the 32-bit wire
// counter, because Encode also builds payloads from the wire counter.
std::vector<std::byte> ExpectedFrame(std::uint32_t counter, const StreamGeometry& geometry) {
  std::vector<std::byte> frame(geometry.FrameBytes());
  for (std::uint32_t packet = 0; packet < geometry.packetsPerFrame; ++packet) {
    for (std::size_t i = 0; i < geometry.payloadBytes; ++i) {
      frame[packet * geometry.payloadBytes + i] = PatternByte(counter, packet, i);
    }
  }
  return frame;
}

// Each value names one way Encode damages a datagram. In the table test, the ten broken datagrams
// are expected to be discarded as one other-topic, three wrong-size, three bad-header and three
// bad-geometry datagrams.
enum class Fault {
  None,
  OtherTopic,
  Short,           // one payload byte missing
  Long,            // one byte of padding after the payload
  HeaderOnlyPart,  // shorter than a header
  BadMagic,
  BadVersion,
  BadOrderFlag,
  PayloadLength,    // header announces another payload
  PacketsPerFrame,  // header announces another packet count
  IndexOutOfRange,
};

// One datagram to build. Brace initialisation with two values, as in {counter, packet}, leaves the
// fault at None.
struct Datagram {
  std::uint32_t counter;
  std::uint32_t packet;
  Fault fault = Fault::None;
};

// Header-field faults are applied before encoding, so the header is well formed but disagrees with
// the geometry. Byte-level faults are applied to the encoded bytes after the payload is written.
// The default little-endian order can be overridden to test byte-order reporting.
std::vector<std::uint8_t> Encode(const Datagram& d, const StreamGeometry& geometry,
                                 VrexByteOrder order = VrexByteOrder::LittleEndian) {
  VrexPacketHeader header;
  header.byteOrder = order;
  // The header holds the payload length in 16 bits, which every geometry in these tests fits.
  header.payloadLength = static_cast<std::uint16_t>(geometry.payloadBytes);
  header.topicId = geometry.topicId;
  // 0xA5 is the tag that the sender-filter tests expect from the box.
  header.appTag = 0xA5;
  header.frameCounter = d.counter;
  header.packetIndex = d.packet;
  header.packetsPerFrame = geometry.packetsPerFrame;
  // The timestamp is tied to the counter so that each delivered frame can be checked to carry the
  // header of its own frame. Counter 3, for example, gives 3'000'000'037.
  header.timestampNs = 1'000'000'000ull * d.counter + 37;
  switch (d.fault) {
    case Fault::OtherTopic:
      header.topicId += 1;
      break;
    case Fault::PayloadLength:
      // The header announces 15 bytes while 16 payload bytes still follow, so only the announced
      // length is at odds with the geometry.
      header.payloadLength -= 1;
      break;
    case Fault::PacketsPerFrame:
      header.packetsPerFrame += 1;
      break;
    case Fault::IndexOutOfRange:
      // The packet index equals packetsPerFrame: index 4 when the valid indices are 0 to 3.
      header.packetIndex = geometry.packetsPerFrame;
      break;
    default:
      break;
  }
  // The datagram is laid out as the header followed directly by the payload.
  std::vector<std::uint8_t> bytes(kVrexHeaderSize + geometry.payloadBytes);
  // The span has the fixed extent kVrexHeaderSize, so the encoder is handed exactly the header's
  // bytes.
  EncodeVrexHeader(header, std::span<std::uint8_t, kVrexHeaderSize>(bytes.data(), kVrexHeaderSize));
  for (std::size_t i = 0; i < geometry.payloadBytes; ++i) {
    bytes[kVrexHeaderSize + i] = static_cast<std::uint8_t>(PatternByte(d.counter, d.packet, i));
  }
  switch (d.fault) {
    case Fault::Short:
      // Drops the last payload byte but leaves the header's announced length unchanged, so only
      // the datagram's real size is off.
      bytes.pop_back();
      break;
    case Fault::Long:
      bytes.push_back(0);
      break;
    case Fault::HeaderOnlyPart:
      // Cut one byte short of a full header, so no payload remains and the header itself is
      // incomplete.
      bytes.resize(kVrexHeaderSize - 1);
      break;
    case Fault::BadMagic:
      // Flips the lowest bit of byte 0, which the enum's name places in the header's magic.
      bytes[0] ^= 0x01;
      break;
    case Fault::BadVersion:
      // Writes a version one above kVrexVersion into byte 4 of the encoded header.
      bytes[4] = kVrexVersion + 1;
      break;
    case Fault::BadOrderFlag:
      // Writes 2 into the byte the enum names as the byte-order flag.
      bytes[5] = 2;
      break;
    default:
      break;
  }
  return bytes;
}

// Builds packets 0 to 3 in order. It uses kPackets rather than the geometry, so it only fits
// geometries with 4 packets per frame.
std::vector<Datagram> WholeFrame(std::uint32_t counter) {
  std::vector<Datagram> out;
  for (std::uint32_t p = 0; p < kPackets; ++p) {
    out.push_back({counter, p});
  }
  return out;
}

// Concatenates datagram lists in order, so a table row can mix hand-written datagrams with whole
// frames.
std::vector<Datagram> Join(std::initializer_list<std::vector<Datagram>> parts) {
  std::vector<Datagram> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// One frame as TakeFrame hands it out: its header details and its pixel bytes.
struct Delivered {
  AssembledFrame info;
  std::vector<std::byte> pixels;
};

// Calls TakeFrame until it reports nothing queued. The single Delivered object is reused as
// TakeFrame's target, and each frame is copied into the result by push_back.
std::vector<Delivered> TakeAll(FrameAssembler& assembler) {
  std::vector<Delivered> out;
  Delivered d;
  while (assembler.TakeFrame(d.pixels, d.info)) {
    out.push_back(d);
  }
  return out;
}

// Records what the frame-end observer reported: the extended counter and the end status. The
// defaulted == lets vectors of records be compared, and PrintTo makes a mismatch readable.
struct EndRecord {
  std::uint64_t counter;
  FrameStatus status;
  friend bool operator==(const EndRecord&, const EndRecord&) = default;
  friend void PrintTo(const EndRecord& e, std::ostream* out) {
    *out << "(" << e.counter << ", " << static_cast<int>(e.status) << ")";
  }
};

// One table row: the datagrams to push at one instant, the frame ends expected in order, the
// extended counters expected in delivery order, and the full statistics expected with payloadMoves
// left at zero.
struct TableCase {
  const char* name;
  std::vector<Datagram> datagrams;
  std::vector<EndRecord> ends;
  std::vector<std::uint64_t> delivered;  // extended counters, in delivery order
  StreamStatistics stats;
};

// Each row runs on a fresh assembler. Every datagram is pushed before any frame is taken, so a row
// sees only the frames left queued once all its datagrams are in, and the pool of 4 is enough for
// every row.
TEST(FrameAssemblerTable, EndsEveryFrameWithItsStatusAndCountsEveryDatagram) {
  // C marks a frame that ended with all its packets. In the wrap row, the counter 0 that follows
  // 0xFFFFFFFF is expected to extend to 0x100000000, so extended counters keep rising across the
  // wrap.
  constexpr auto C = FrameStatus::Complete;
  // M marks a frame that ended with packets missing. In the restart row, frame 1000 holds one
  // packet and loses 3. Frame 0 loses packet 0, which was held stale, so packetsLost is 3 + 1 = 4
  // and packetsAccepted is 1 + 3 + 4 = 8.
  constexpr auto M = FrameStatus::MissingPackets;
  // Worked numbers from the rows. The hole row loses packet 2 of frame 0, which is ended as M once
  // frame 1 completes. Jumping from frame 0 to frame 3 drops frames 1 and 2, losing 2 x 4 = 8
  // packets. In the partial-frames row, frames 0 to 3 carry one packet each and lose 3 each, 12 in
  // all. The stale row counts {4,1} as older than frame 5 and the second {5,1} as arriving after
  // frame 5 ended.
  const std::vector<TableCase> cases = {
      {"in order",
       WholeFrame(0),
       {{0, C}},
       {0},
       {.packetsReceived = 4, .packetsAccepted = 4, .framesCompleted = 1, .framesDelivered = 1}},
      {"reordered with duplicates",
       {{0, 2}, {0, 0}, {0, 0}, {0, 3}, {0, 3}, {0, 1}},
       {{0, C}},
       {0},
       {.packetsReceived = 6,
        .packetsAccepted = 4,
        .duplicates = 2,
        .framesCompleted = 1,
        .framesDelivered = 1}},
      {"a hole is dropped when a later frame completes",
       Join({{{0, 0}, {0, 1}, {0, 3}}, WholeFrame(1)}),
       {{0, M}, {1, C}},
       {1},
       {.packetsReceived = 7,
        .packetsAccepted = 7,
        .packetsLost = 1,
        .framesCompleted = 1,
        .framesDelivered = 1,
        .framesDropped = 1}},
      {"frames interleaved at their boundary both complete",
       {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {0, 3}, {1, 1}, {1, 2}, {1, 3}},
       {{0, C}, {1, C}},
       {0, 1},
       {.packetsReceived = 8, .packetsAccepted = 8, .framesCompleted = 2, .framesDelivered = 2}},
      {"late datagrams of ended or older frames are stale",
       {{5, 0}, {5, 1}, {6, 0}, {4, 1}, {5, 2}, {5, 3}, {5, 1}, {6, 1}, {6, 2}, {6, 3}},
       {{5, C}, {6, C}},
       {5, 6},
       {.packetsReceived = 10,
        .packetsAccepted = 8,
        .stale = 2,
        .framesCompleted = 2,
        .framesDelivered = 2}},
      {"broken datagrams are discarded by reason",
       Join({{{0, 0, Fault::OtherTopic},
              {0, 0, Fault::Short},
              {0, 0, Fault::Long},
              {0, 0, Fault::HeaderOnlyPart},
              {0, 0, Fault::BadMagic},
              {0, 0, Fault::BadVersion},
              {0, 0, Fault::BadOrderFlag},
              {0, 0, Fault::PayloadLength},
              {0, 0, Fault::PacketsPerFrame},
              {0, 0, Fault::IndexOutOfRange}},
             WholeFrame(0)}),
       {{0, C}},
       {0},
       {.packetsReceived = 14,
        .packetsAccepted = 4,
        .otherTopic = 1,
        .wrongSize = 3,
        .badHeader = 3,
        .badGeometry = 3,
        .framesCompleted = 1,
        .framesDelivered = 1}},
      {"the counter wraps",
       Join({WholeFrame(0xFFFFFFFE), WholeFrame(0xFFFFFFFF), WholeFrame(0), WholeFrame(1)}),
       {{0xFFFFFFFE, C}, {0xFFFFFFFF, C}, {0x100000000, C}, {0x100000001, C}},
       {0xFFFFFFFE, 0xFFFFFFFF, 0x100000000, 0x100000001},
       {.packetsReceived = 16, .packetsAccepted = 16, .framesCompleted = 4, .framesDelivered = 4}},
      {"frames never seen count as dropped",
       Join({WholeFrame(0), WholeFrame(3)}),
       {{0, C}, {3, C}},
       {0, 3},
       {.packetsReceived = 8,
        .packetsAccepted = 8,
        .packetsLost = 8,
        .framesCompleted = 2,
        .framesDelivered = 2,
        .framesDropped = 2}},
      // The first datagram far behind is held stale; the second confirms the restart.
      {"a counter far behind twice in a row is a restart of the sender",
       Join({{{1000, 0}}, WholeFrame(0), WholeFrame(1)}),
       {{1000, M}, {0, M}, {1, C}},
       {1},
       {.packetsReceived = 9,
        .packetsAccepted = 8,
        .packetsLost = 4,
        .stale = 1,
        .framesCompleted = 1,
        .framesDelivered = 1,
        .framesDropped = 2,
        .counterRestarts = 1}},
      {"a lone datagram far behind is stale",
       Join({WholeFrame(100), {{100 - 70, 0}}, WholeFrame(101)}),
       {{100, C}, {101, C}},
       {100, 101},
       {.packetsReceived = 9,
        .packetsAccepted = 8,
        .stale = 1,
        .framesCompleted = 2,
        .framesDelivered = 2}},
      {"at most three partial frames are kept",
       Join({{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, WholeFrame(4)}),
       {{0, M}, {1, M}, {2, M}, {3, M}, {4, C}},
       {4},
       {.packetsReceived = 8,
        .packetsAccepted = 8,
        .packetsLost = 12,
        .framesCompleted = 1,
        .framesDelivered = 1,
        .framesDropped = 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Geometry and assembler are rebuilt for each row, so no counter, queue or statistic carries
    // over from the row before.
    const StreamGeometry geometry = SmallGeometry();
    FrameAssembler assembler(geometry);
    std::vector<EndRecord> ends;
    // The observer sees every frame end, completed or dropped, in the order the assembler reports
    // them. This is how dropped frames, which are never delivered, are checked.
    assembler.SetFrameEndObserver([&ends](const FrameEnd& end) {
      ends.push_back({end.counter, end.status});
    });
    // All datagrams share one time point, so no frame can time out here. Timeouts have their own
    // test.
    const auto now = Clock::now();
    for (const auto& d : c.datagrams) {
      assembler.Push(Encode(d, geometry), now);
    }
    std::vector<std::uint64_t> counters;
    for (const auto& frame : TakeAll(assembler)) {
      counters.push_back(frame.info.counter);
      // The wire counter must be the low 32 bits of the extended counter: 0x100000001 & 0xFFFFFFFF
      // gives 1.
      EXPECT_EQ(frame.info.counter & 0xFFFFFFFFu, frame.info.wireCounter);
      // Ties each delivered header to its own frame through the timestamp that Encode derived from
      // the counter.
      EXPECT_EQ(frame.info.timestampNs, 1'000'000'000ull * frame.info.wireCounter + 37);
      EXPECT_EQ(frame.info.appTag, 0xA5u);
      EXPECT_TRUE(frame.pixels == ExpectedFrame(frame.info.wireCounter, geometry))
          << "frame " << frame.info.counter << " does not hold its packets";
    }
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(counters, c.delivered);
    // Whether a payload had to be moved is the batch tests' business.
    StreamStatistics stats = assembler.Statistics();
    stats.payloadMoves = 0;
    EXPECT_EQ(stats, c.stats);
  }
}

// Checks timing: a frame ends as TimedOut only once more than frameTimeout has passed since its
// last datagram. Its later datagrams are then counted as stale, not accepted.
TEST(FrameAssembler, GivesUpAFrameThatWaitsLongerThanTheTimeout) {
  const StreamGeometry geometry = SmallGeometry();
  FrameAssembler assembler(geometry);
  std::vector<FrameStatus> ends;
  assembler.SetFrameEndObserver([&ends](const FrameEnd& end) { ends.push_back(end.status); });
  const auto start = Clock::now();
  assembler.Push(Encode({0, 0}, geometry), start);
  // The second datagram arrives 60 ms after the first, so it moves the frame's deadline forward.
  assembler.Push(Encode({0, 1}, geometry), start + 60ms);

  // The timeout runs from the frame's last datagram.
  assembler.Expire(start + 60ms + geometry.frameTimeout);
  // At exactly last datagram + frameTimeout nothing ends yet: the wait must exceed the timeout.
  EXPECT_TRUE(ends.empty());
  assembler.Expire(start + 60ms + geometry.frameTimeout + 1ns);
  // One nanosecond past the deadline the frame ends with TimedOut.
  EXPECT_EQ(ends, std::vector<FrameStatus>{FrameStatus::TimedOut});

  // Its remaining packets come too late.
  assembler.Push(Encode({0, 2}, geometry), start + 1s);
  assembler.Push(Encode({0, 3}, geometry), start + 1s);
  const auto& s = assembler.Statistics();
  EXPECT_EQ(s.framesTimedOut, 1u);
  // The timed-out frame is also counted as dropped.
  EXPECT_EQ(s.framesDropped, 1u);
  // Packets 2 and 3 had not arrived when the frame timed out, so 2 packets are lost.
  EXPECT_EQ(s.packetsLost, 2u);
  // Their arrival after the timeout makes both stale.
  EXPECT_EQ(s.stale, 2u);
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
}

// With a pool of 3, six frames complete before the reader takes any. Only frames 3, 4 and 5 are
// expected to be delivered. Frames 0 to 2 count as dropped at the queue, although all six count as
// completed.
TEST(FrameAssembler, KeepsTheNewestFramesWhenTheReaderFallsBehind) {
  const StreamGeometry geometry = SmallGeometry(3);
  FrameAssembler assembler(geometry);
  const auto now = Clock::now();
  for (std::uint32_t counter = 0; counter < 6; ++counter) {
    for (const auto& d : WholeFrame(counter)) {
      assembler.Push(Encode(d, geometry), now);
    }
  }
  std::vector<std::uint64_t> counters;
  for (const auto& frame : TakeAll(assembler)) {
    counters.push_back(frame.info.counter);
    EXPECT_TRUE(frame.pixels == ExpectedFrame(frame.info.wireCounter, geometry));
  }
  EXPECT_EQ(counters, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(assembler.Statistics().framesCompleted, 6u);
  EXPECT_EQ(assembler.Statistics().framesDroppedAtQueue, 3u);
  EXPECT_EQ(assembler.Statistics().framesDelivered, 3u);
}

// Reset is expected to empty the queue and forget the counter history, while the statistics keep
// accumulating across it.
TEST(FrameAssembler, ResetForgetsFramesAndCountersButKeepsStatistics) {
  const StreamGeometry geometry = SmallGeometry();
  FrameAssembler assembler(geometry);
  const auto now = Clock::now();
  // Frame 40 completes and is queued; frame 41 holds just one packet when the reset comes.
  for (const auto& d : Join({WholeFrame(40), {{41, 0}}})) {
    assembler.Push(Encode(d, geometry), now);
  }
  // The reset discards queued frame 40, counted as dropped at the queue, and partial frame 41,
  // counted as dropped.
  assembler.Reset();
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
  // A new acquisition may count from 0 again: not stale after a reset.
  for (const auto& d : WholeFrame(0)) {
    assembler.Push(Encode(d, geometry), now);
  }
  const auto frames = TakeAll(assembler);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].info.counter, 0u);
  const auto& s = assembler.Statistics();
  // Frames 40 and 0 both count as completed, although only frame 0 is delivered.
  EXPECT_EQ(s.framesCompleted, 2u);
  EXPECT_EQ(s.framesDroppedAtQueue, 1u);
  EXPECT_EQ(s.framesDropped, 1u);
  // Counter 0 after counter 41 would otherwise lie behind the last frame. After a reset it is
  // neither stale nor a restart.
  EXPECT_EQ(s.stale, 0u);
  EXPECT_EQ(s.counterRestarts, 0u);
}

// What the socket loop does with one batch: predict, let "the kernel" write each datagram's
// header and payload into the predicted places, accept them in order. `whileReading` runs where
// the reader may take frames, between the prediction and the accepts.
// With `sources`, each datagram comes from its sender and is sorted against `expected` first,
// as the socket loop does: foreign ones are only counted.
void FeedBatch(FrameAssembler& assembler, const std::vector<std::vector<std::uint8_t>>& batch,
               Clock::time_point now, const std::function<void()>& whileReading = {},
               const std::vector<Endpoint>& sources = {}, const ExpectedSender& expected = {}) {
  // The payload copy below is capped at this size, so an over-long datagram never writes past its
  // predicted landing place.
  const std::size_t payload = assembler.Geometry().payloadBytes;
  // Predict gives one landing address per datagram of the batch. The payloads must go there before
  // Accept is called, as the kernel would write them.
  const auto landings = assembler.Predict(batch.size());
  ASSERT_EQ(landings.size(), batch.size());
  // Headers go to their own array, as in a scatter read. The vector value-initialises each array,
  // so the tail of a short header reads as zeros.
  std::vector<std::array<std::uint8_t, kVrexHeaderSize>> headers(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& datagram = batch[i];
    // Copies at most a header's worth. Shorter datagrams, such as HeaderOnlyPart, copy only what
    // they have.
    std::copy_n(datagram.begin(), std::min(datagram.size(), kVrexHeaderSize), headers[i].begin());
    if (datagram.size() > kVrexHeaderSize) {
      // Only bytes past the header are payload. They are capped at payloadBytes, so a Long
      // datagram's extra byte is not written.
      std::memcpy(landings[i], datagram.data() + kVrexHeaderSize,
                  std::min(datagram.size() - kVrexHeaderSize, payload));
    }
  }
  if (whileReading) {
    // The reader runs after prediction and before the accepts, so the landings handed out must
    // survive frames being taken and buffers returning to the pool.
    whileReading();
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The span is cut to the datagram's real length, so the classifier sees a short header as
    // short rather than as zero-padded.
    const std::span<const std::uint8_t> header(headers[i].data(),
                                               std::min(batch[i].size(), kVrexHeaderSize));
    // Classification happens only when sources are given. A foreign datagram's payload has already
    // been written at its landing place but is never accepted; only its size and sender are
    // counted.
    if (!sources.empty() &&
        ClassifyDatagram(expected, sources[i], header) == DatagramOrigin::Foreign) {
      assembler.CountForeign(sources[i], batch[i].size());
      continue;
    }
    // Accept is passed the batch index and the datagram's full length, so size checks use what
    // actually arrived, not what was copied.
    assembler.Accept(i, headers[i], batch[i].size(), now);
  }
}

// In-order traffic should land every payload where predicted, so payloadMoves must stay at zero.
TEST(FrameAssemblerBatches, InOrderTrafficIsNeverCopied) {
  // Frame boundaries fall anywhere inside a batch, and a batch may span several whole frames.
  struct Case {
    std::uint32_t packetsPerFrame;
    std::size_t batch;
  };
  // With 4 packets and batches of 7, frame boundaries fall at different places within each batch.
  // Batches of 64 complete 16 frames at once, and with 1 packet per frame each batch of 3 carries
  // three whole frames.
  for (const auto& c : {Case{4, 7}, Case{4, 64}, Case{1, 3}}) {
    SCOPED_TRACE(testing::Message() << c.packetsPerFrame << " packets, batches of " << c.batch);
    // Room for the frames of two batches: those queued since the last one and the next ones.
    StreamGeometry geometry = SmallGeometry(40);
    geometry.packetsPerFrame = c.packetsPerFrame;
    FrameAssembler assembler(geometry);
    // 50 frames give several full batches plus a final partial one in every case.
    constexpr std::uint32_t kFrames = 50;
    std::vector<std::vector<std::uint8_t>> wire;
    for (std::uint32_t counter = 0; counter < kFrames; ++counter) {
      for (std::uint32_t p = 0; p < c.packetsPerFrame; ++p) {
        wire.push_back(Encode({counter, p}, geometry));
      }
    }
    std::vector<std::uint64_t> counters;
    // The reader takes frames, and so returns buffers to the pool, while the socket writes.
    const auto take = [&] {
      for (const auto& frame : TakeAll(assembler)) {
        counters.push_back(frame.info.counter);
        EXPECT_TRUE(frame.pixels == ExpectedFrame(frame.info.wireCounter, geometry));
      }
    };
    // Each batch is a copy of the next c.batch datagrams, or fewer for the last batch.
    for (std::size_t at = 0; at < wire.size(); at += c.batch) {
      FeedBatch(assembler,
                {wire.begin() + static_cast<std::ptrdiff_t>(at),
                 wire.begin() + static_cast<std::ptrdiff_t>(std::min(at + c.batch, wire.size()))},
                Clock::now(), take);
    }
    // Frames completed by the last batch's accepts are only taken here.
    take();
    EXPECT_EQ(counters.size(), kFrames);
    EXPECT_EQ(assembler.Statistics().payloadMoves, 0u);
  }
}

// Random reordering, duplication and loss must never mix one frame's packets into another.
// Mispredicted payloads must be moved, which is shown by payloadMoves becoming nonzero.
TEST(FrameAssemblerBatches, ShuffledDuplicatedAndLostDatagramsNeverCorruptAFrame) {
  // Mispredicted payloads are moved, and a payload's place may be where a later datagram of
  // the same batch landed: every frame delivered must still hold exactly its own packets.
  struct Case {
    const char* name;
    double swap;
    double duplicate;
    double loss;
  };
  const Case cases[] = {
      {"reordered", 0.3, 0.0, 0.0},
      {"reordered and duplicated", 0.3, 0.2, 0.0},
      {"reordered, duplicated and lossy", 0.3, 0.2, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough buffers for every frame one batch can complete: the reader takes them after it.
    StreamGeometry geometry = SmallGeometry(8);
    geometry.packetsPerFrame = 12;
    FrameAssembler assembler(geometry);
    // The fixed seed makes the shuffle, losses and batch sizes the same on every run.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> dice(0.0, 1.0);
    constexpr std::uint32_t kFrames = 300;
    std::vector<std::vector<std::uint8_t>> wire;
    for (std::uint32_t counter = 0; counter < kFrames; ++counter) {
      for (std::uint32_t p = 0; p < geometry.packetsPerFrame; ++p) {
        // A lost packet is never encoded, so its frame can only end as dropped.
        if (dice(rng) < c.loss) {
          continue;
        }
        wire.push_back(Encode({counter, p}, geometry));
        if (dice(rng) < c.duplicate) {
          // The duplicate directly follows the original and may be split from it by the swaps
          // below.
          wire.push_back(wire.back());
        }
      }
    }
    // Neighbours are swapped with probability c.swap. An element swapped forward can be swapped
    // again at the next step, so some datagrams travel several places.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
      if (dice(rng) < c.swap) {
        std::swap(wire[i], wire[i + 1]);
      }
    }
    std::size_t at = 0;
    std::uint64_t delivered = 0;
    std::uint64_t last = 0;
    while (at < wire.size()) {
      // Batch sizes run from 1 to 40, cut short by the datagrams left.
      const std::size_t size = std::min<std::size_t>(1 + rng() % 40, wire.size() - at);
      FeedBatch(assembler,
                {wire.begin() + static_cast<std::ptrdiff_t>(at),
                 wire.begin() + static_cast<std::ptrdiff_t>(at + size)},
                Clock::now());
      at += size;
      for (const auto& frame : TakeAll(assembler)) {
        ASSERT_TRUE(frame.pixels == ExpectedFrame(frame.info.wireCounter, geometry))
            << "frame " << frame.info.counter;
        // Delivered extended counters must strictly rise; no frame may be handed out twice or out
        // of order.
        EXPECT_TRUE(delivered == 0 || frame.info.counter > last);
        last = frame.info.counter;
        ++delivered;
      }
    }
    // Ends whatever frames are still being assembled, so that each of the 300 frames is counted
    // below as either completed or dropped.
    assembler.EndInProgress();
    const auto& s = assembler.Statistics();
    EXPECT_GT(s.payloadMoves, 0u);
    // Every frame ends exactly once, either completed or dropped.
    EXPECT_EQ(s.framesCompleted + s.framesDropped, kFrames);
    // Every datagram is either accepted or discarded, duplicates included, never both.
    EXPECT_EQ(s.packetsAccepted + s.Discarded(), wire.size());
    // Without loss every frame must reach the reader. With loss, at least one frame must have been
    // dropped.
    if (c.loss == 0.0) {
      EXPECT_EQ(delivered, kFrames);
    } else {
      EXPECT_GT(s.framesDropped, 0u);
    }
  }
}

constexpr std::uint32_t kBox = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t kOther = 0x7F000002;  // 127.0.0.2

// Checks how ClassifyDatagram sorts a datagram by source address, source port and the header's app
// tag, against an expected sender whose fields may be wildcards.
TEST(SenderFilter, TakesOnlyTheBoxsDatagramsWithItsTag) {
  const StreamGeometry geometry = SmallGeometry();
  const std::vector<std::uint8_t> tagged = Encode({0, 0}, geometry);  // tag 0xA5
  std::vector<std::uint8_t> otherTag = tagged;
  // Rewrites one byte inside the app-tag field, so the tag read back is no longer 0xA5.
  otherTag[kivex::zembo::kVrexAppTagOffset + 3] = 0xA6;
  const std::vector<std::uint8_t> badMagic = Encode({0, 0, Fault::BadMagic}, geometry);
  const std::vector<std::uint8_t> shortHeader = Encode({0, 0, Fault::HeaderOnlyPart}, geometry);
  // Clips to the header size, as FeedBatch does, so the short datagram's header is passed at its
  // real length.
  const auto header = [](const std::vector<std::uint8_t>& d) {
    return std::span<const std::uint8_t>(d.data(), std::min(d.size(), kVrexHeaderSize));
  };
  constexpr auto kOurs = DatagramOrigin::Ours;
  constexpr auto kForeign = DatagramOrigin::Foreign;
  struct Case {
    const char* name;
    ExpectedSender expected;
    Endpoint source;
    const std::vector<std::uint8_t>& datagram;
    DatagramOrigin origin;
  };
  // The box sends from port 20001 with tag 0xA5.
  const ExpectedSender box{kBox, 20001, 0xA5};
  // In these rows, port 0 or address 0 in the expected sender matches any port or address, and a
  // tag of nullopt matches any tag. A tag of 0, however, is compared like any other. A short or
  // broken datagram from the box stays ours so that the assembler counts what is wrong with it.
  const Case cases[] = {
      {"the box", box, {kBox, 20001}, tagged, kOurs},
      {"another address", box, {kOther, 20001}, tagged, kForeign},
      {"another source port", box, {kBox, 20002}, tagged, kForeign},
      {"another tag", box, {kBox, 20001}, otherTag, kForeign},
      {"another address and tag", box, {kOther, 20001}, otherTag, kForeign},
      // A broken datagram of the box is the box's: the assembler counts what is wrong with it.
      {"the box, magic broken", box, {kBox, 20001}, badMagic, kOurs},
      {"the box, shorter than a header", box, {kBox, 20001}, shortHeader, kOurs},
      {"another address, shorter than a header", box, {kOther, 20001}, shortHeader, kForeign},
      {"any port", {kBox, 0, 0xA5}, {kBox, 41234}, tagged, kOurs},
      {"any port, another address", {kBox, 0, 0xA5}, {kOther, 41234}, tagged, kForeign},
      {"any address", {0, 20001, 0xA5}, {kOther, 20001}, tagged, kOurs},
      {"any tag", {kBox, 20001, std::nullopt}, {kBox, 20001}, otherTag, kOurs},
      {"tag 0 is a tag", {kBox, 0, 0}, {kBox, 20001}, tagged, kForeign},
      {"nothing expected", {}, {kOther, 1}, otherTag, kOurs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyDatagram(c.expected, c.source, header(c.datagram)), c.origin) << c.name;
  }
}

TEST(SenderFilter, ReadsAndWritesAddresses) {
  // Parses dotted quads into the same number form as kOther. Host names and three-part addresses
  // give nullopt.
  EXPECT_EQ(zembo::receiver::ParseIpv4("127.0.0.2"), kOther);
  // All-zero parses to 0, which as an expected address matches any address.
  EXPECT_EQ(zembo::receiver::ParseIpv4("0.0.0.0"), 0u);
  EXPECT_EQ(zembo::receiver::ParseIpv4("box.local"), std::nullopt);
  EXPECT_EQ(zembo::receiver::ParseIpv4("127.0.0"), std::nullopt);
  EXPECT_EQ(zembo::receiver::EndpointText({0xC0000211, 20001}), "192.0.2.17:20001");
  // Port 0 and address 0 are printed as "any", and a missing tag as "any tag".
  EXPECT_EQ(zembo::receiver::ExpectedSenderText({kBox, 0, 7}), "127.0.0.1:any, tag 7");
  EXPECT_EQ(zembo::receiver::ExpectedSenderText({}), "any:any, any tag");
}

// Every packet of ours is followed or preceded by roughly half as many foreign copies. Delivery
// must still run 0, 1, 2, … with pixels matching ours, and every foreign datagram must be counted
// but never accepted.
TEST(FrameAssemblerBatches, ForeignDatagramsAmongOursLeaveEveryFrameWhole) {
  // A second sender streams the same geometry and counters with other pixels; its payloads
  // land in the areas predicted for ours and must never end up in a delivered frame.
  StreamGeometry geometry = SmallGeometry(8);
  geometry.packetsPerFrame = 6;
  FrameAssembler assembler(geometry);
  const ExpectedSender expected{kBox, 20001, 0xA5};
  // A fixed seed keeps the placement of foreign datagrams and the batch sizes the same on every
  // run.
  std::mt19937 rng(99);
  constexpr std::uint32_t kFrames = 120;
  std::vector<std::vector<std::uint8_t>> wire;
  std::vector<Endpoint> sources;
  std::uint64_t foreignBytes = 0;
  std::uint64_t foreign = 0;
  std::optional<Endpoint> firstForeign;
  for (std::uint32_t counter = 0; counter < kFrames; ++counter) {
    for (std::uint32_t p = 0; p < geometry.packetsPerFrame; ++p) {
      wire.push_back(Encode({counter, p}, geometry));
      sources.push_back({kBox, 20001});
      if (rng() % 2 == 0) {
        // The same packet from elsewhere, its pixels those of another frame; sometimes from the
        // box's own address with another tag.
        std::vector<std::uint8_t> other = Encode({counter + 7, p}, geometry);
        std::copy_n(wire.back().begin(), kVrexHeaderSize, other.begin());
        const bool otherTag = rng() % 3 == 0;
        if (otherTag) {
          // A changed tag makes the datagram foreign even though it comes from the box's own
          // address and port.
          other[kivex::zembo::kVrexAppTagOffset + 3] = 0x5A;
        }
        foreignBytes += other.size();
        ++foreign;
        const Endpoint source = otherTag ? Endpoint{kBox, 20001} : Endpoint{kOther, 20001};
        // value_or keeps the first source ever seen, which the statistics must also report as the
        // first foreign sender.
        firstForeign = firstForeign.value_or(source);
        // Before or after ours, so that either may land in the packet's place.
        const auto at = wire.end() - (rng() % 2 == 0 ? 1 : 0);
        // Sources are inserted at the same index, so sources[i] stays the sender of wire[i].
        sources.insert(sources.begin() + (at - wire.begin()), source);
        wire.insert(at, std::move(other));
      }
    }
  }
  std::uint64_t delivered = 0;
  for (std::size_t at = 0; at < wire.size();) {
    // Batch sizes run from 1 to 20, so foreign and own datagrams of one packet may fall in
    // different batches.
    const std::size_t size = std::min<std::size_t>(1 + rng() % 20, wire.size() - at);
    const auto first = static_cast<std::ptrdiff_t>(at);
    const auto last = static_cast<std::ptrdiff_t>(at + size);
    FeedBatch(assembler, {wire.begin() + first, wire.begin() + last}, Clock::now(), {},
              {sources.begin() + first, sources.begin() + last}, expected);
    at += size;
    for (const auto& frame : TakeAll(assembler)) {
      ASSERT_TRUE(frame.pixels == ExpectedFrame(frame.info.wireCounter, geometry))
          << "frame " << frame.info.counter << " holds foreign pixels";
      // Delivered counters must be consecutive from 0, since no frame of ours is lost or broken.
      EXPECT_EQ(frame.info.counter, delivered);
      ++delivered;
    }
  }
  EXPECT_EQ(delivered, kFrames);
  const auto& s = assembler.Statistics();
  EXPECT_GT(foreign, 0u);
  EXPECT_EQ(s.foreignDatagrams, foreign);
  EXPECT_EQ(s.foreignBytes, foreignBytes);
  // Only our datagrams count as received packets: 120 x 6 = 720.
  EXPECT_EQ(s.packetsReceived, std::uint64_t{kFrames} * geometry.packetsPerFrame);
  EXPECT_EQ(s.packetsAccepted, s.packetsReceived);
  // The datagram total includes the foreign ones on top of the packets received.
  EXPECT_EQ(s.DatagramsReceived(), wire.size());
  EXPECT_EQ(s.Discarded(), 0u);
  ASSERT_TRUE(firstForeign.has_value());
  EXPECT_EQ(zembo::receiver::EndpointText(s.FirstForeignSender()),
            zembo::receiver::EndpointText(*firstForeign));
}

// PoolFitsBudget is expected to compare frames x frameBytes against budgetMiB x 2^20, accepting a
// product equal to the budget. A product past 2^64 must be refused rather than wrap to a small
// number.
TEST(PoolBudget, RefusesPoolsPastTheBudgetAndNeverWrapsRound) {
  using zembo::receiver::PoolFitsBudget;
  // 640 x 512 x 2 = 655360 bytes per frame.
  constexpr std::uint64_t kFrame = 640 * 512 * 2;  // 0.625 MiB
  struct Case {
    std::uint64_t frames;
    std::uint64_t frameBytes;
    std::uint64_t budgetMiB;
    bool fits;
  };
  const Case cases[] = {
      {1638, kFrame, 1024, true},    // 1023.75 MiB
      {1639, kFrame, 1024, false},   // 1024.375 MiB
      {1024, 1 << 20, 1024, true},   // exactly the budget
      {1025, 1 << 20, 1024, false},  // one frame over
      {100000, kFrame, 1024, false},
      {0, kFrame, 1, true},
      // 2^44 frames of 2^20 bytes is 2^64: wrapped round it would be 0 bytes.
      {std::uint64_t{1} << 44, std::uint64_t{1} << 20, 1024, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PoolFitsBudget(c.frames, c.frameBytes, c.budgetMiB), c.fits)
        << c.frames << " frames of " << c.frameBytes << " bytes, " << c.budgetMiB << " MiB";
  }
}

// ToHostByteOrder reverses each whole sample of sampleBytes bytes when the given order differs
// from the host's. With 9 input bytes, the last byte is always a partial sample for sizes 2, 4 and
// 8.
TEST(ToHostByteOrder, SwapsEachSampleOnlyWhenTheOrderDiffers) {
  const std::vector<std::byte> input = {std::byte{1}, std::byte{2}, std::byte{3},
                                        std::byte{4}, std::byte{5}, std::byte{6},
                                        std::byte{7}, std::byte{8}, std::byte{9}};
  const auto B = [](std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) {
      out.push_back(static_cast<std::byte>(v));
    }
    return out;
  };
  // foreign is always the order opposite to this host's, and host is the host's own order, so the
  // rows hold on either kind of machine.
  const VrexByteOrder foreign = std::endian::native == std::endian::little
                                    ? VrexByteOrder::BigEndian
                                    : VrexByteOrder::LittleEndian;
  const VrexByteOrder host =
      foreign == VrexByteOrder::BigEndian ? VrexByteOrder::LittleEndian : VrexByteOrder::BigEndian;
  struct Case {
    std::size_t sampleBytes;
    VrexByteOrder order;
    std::vector<std::byte> expected;  // the odd last byte is a partial sample, left alone
  };
  // One-byte samples have nothing to reverse. Two-byte samples swap in pairs, 1 2 becoming 2 1.
  // Eight-byte samples reverse bytes 1 to 8 as a block and leave byte 9 in place.
  const Case cases[] = {
      {1, foreign, input},
      {2, host, input},
      {2, foreign, B({2, 1, 4, 3, 6, 5, 8, 7, 9})},
      {4, foreign, B({4, 3, 2, 1, 8, 7, 6, 5, 9})},
      {8, foreign, B({8, 7, 6, 5, 4, 3, 2, 1, 9})},
      {8, host, input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleBytes);
    // Each row converts its own copy, since the conversion works in place.
    auto pixels = input;
    ToHostByteOrder(pixels, c.sampleBytes, c.order);
    EXPECT_EQ(pixels, c.expected);
  }
}

// The frame's info must report the byte order its headers announced, and converting the whole
// frame must give back the host samples.
TEST(FrameAssembler, ReportsThePixelByteOrderOfTheHeaders) {
  // 16-bit samples 0x0102, 0x0304, ... sent big-endian; the payload of 3 bytes splits samples
  // across packets, which the frame-wide conversion does not mind.
  StreamGeometry geometry = SmallGeometry();
  // 4 packets of 3 bytes make 12 bytes, which is exactly the six 16-bit samples.
  geometry.payloadBytes = 3;
  geometry.packetsPerFrame = 4;
  FrameAssembler assembler(geometry);
  const std::vector<std::uint16_t> samples = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C};
  std::vector<std::uint8_t> bigEndian;
  for (auto s : samples) {
    // Each sample is written high byte first, so 0x0102 becomes 01 02.
    bigEndian.push_back(static_cast<std::uint8_t>(s >> 8));
    bigEndian.push_back(static_cast<std::uint8_t>(s & 0xFF));
  }
  for (std::uint32_t p = 0; p < geometry.packetsPerFrame; ++p) {
    auto datagram = Encode({9, p}, geometry, VrexByteOrder::BigEndian);
    // Packet p carries bytes 3p to 3p + 2 in place of the test pattern. Packet 1, for example,
    // holds 04 05 06, which splits sample 0x0304 from packet 0 and carries 0x0506 whole.
    std::copy_n(bigEndian.begin() + p * 3, 3, datagram.begin() + kVrexHeaderSize);
    assembler.Push(datagram, Clock::now());
  }
  std::vector<std::byte> pixels;
  AssembledFrame info;
  // After its four packets, frame 9 is complete and waiting in the queue.
  ASSERT_TRUE(assembler.TakeFrame(pixels, info));
  EXPECT_EQ(info.byteOrder, VrexByteOrder::BigEndian);
  // The conversion uses the order the frame reports, not an order assumed by the test.
  ToHostByteOrder(pixels, sizeof(std::uint16_t), info.byteOrder);
  std::vector<std::uint16_t> host(samples.size());
  // Copies the 12 converted bytes into 16-bit host samples for comparison.
  std::memcpy(host.data(), pixels.data(), pixels.size());
  EXPECT_EQ(host, samples);
}

// Counts this process's open descriptors by listing the /proc/self/fd directory.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The payload is expected to be the packet size minus 78 bytes, and the packets per frame to be
// the frame bytes divided by the payload. For example, 640 x 512 x 2 = 655360 bytes, and 655360 /
// 8192 = 80 packets. For doubles, 16 x 16 x 8 = 2048 bytes, and 2048 / 512 = 4.
TEST(VrexTcrReceiverGeometry, DerivesPacketsFromThePacketSize) {
  struct Case {
    DataType type;
    int width;
    int height;
    std::uint16_t packetSize;
    std::size_t payload;
    std::uint32_t packets;
  };
  // In the odd-payload row, 8 x 713 x 2 = 11408 bytes and 11408 / 713 = 16 packets, though 713 is
  // not a whole number of two-byte samples.
  const Case cases[] = {
      {DataType::UInt16, 640, 512, 8270, 8192, 80},
      {DataType::UInt16, 640, 512, 1358, 1280, 512},
      {DataType::UInt16, 32, 4, 334, 256, 1},
      // The payload need not hold whole samples.
      {DataType::UInt16, 8, 713, 791, 713, 16},
      {DataType::Double, 16, 16, 590, 512, 4},
  };
  const std::size_t before = OpenDescriptors();
  for (const auto& c : cases) {
    // The constructor only checks and derives the geometry. LocalPort stays 0 and IsRunning false
    // because nothing has been bound or started.
    const VrexTcrReceiver receiver("0.0.0.0", "", 20000, c.type, c.width, c.height, 4, c.packetSize,
                                   ExtendedInfoMode::None, 1);
    EXPECT_EQ(receiver.GetPayloadBytes(), c.payload);
    EXPECT_EQ(receiver.GetPacketsPerFrame(), c.packets);
    EXPECT_EQ(receiver.GetFrameBytes(), c.payload * c.packets);
    EXPECT_EQ(receiver.LocalPort(), 0);
    EXPECT_FALSE(receiver.IsRunning());
  }
  // Built, not started: two receivers of one port coexist and hold no descriptor.
  const VrexTcrReceiver first("127.0.0.1", "", 20001, DataType::UInt16, 64, 32, 4, 590,
                              ExtendedInfoMode::None, 1);
  const VrexTcrReceiver second("127.0.0.1", "", 20001, DataType::UInt16, 64, 32, 4, 590,
                               ExtendedInfoMode::None, 1);
  // Neither the five receivers in the loop nor the two sharing port 20001 may leave any descriptor
  // open.
  EXPECT_EQ(OpenDescriptors(), before);
}

// Each bad argument must make the constructor throw an Exception whose message contains the stated
// cause.
TEST(VrexTcrReceiverGeometry, RefusesWhatCannotBeReceivedNamingTheCause) {
  struct Case {
    std::string address;
    int port;
    DataType type;
    int width;
    int height;
    int bufferFrames;
    std::uint16_t packetSize;
    std::string cause;
  };
  // 922 bytes (1000 - 78) do not divide the 655360-byte frame. Port 70000 is past the 16-bit
  // range. 100000 x 0.625 MiB = 62500 MiB. 1639 x 0.625 = 1024.375 MiB is reported as 1025, so the
  // needed MiB are rounded up. A buffer count of 1 is refused, since at least 2 buffer frames are
  // required.
  const Case cases[] = {
      {"0.0.0.0", 20000, DataType::String, 640, 512, 8, 8270, "sample type String"},
      {"0.0.0.0", 20000, DataType::Unknown, 640, 512, 8, 8270, "sample type code 0"},
      {"0.0.0.0", 20000, DataType::UInt16, 0, 512, 8, 8270, "0 x 512"},
      {"0.0.0.0", 20000, DataType::UInt16, 640, 512, 8, 78, "packet size 78 leaves no payload"},
      {"0.0.0.0", 20000, DataType::UInt16, 640, 512, 8, 1000, "payload of 922 bytes"},
      {"0.0.0.0", 20000, DataType::UInt16, 640, 512, 1, 8270, "at least 2 buffer frames"},
      {"camera.local", 20000, DataType::UInt16, 640, 512, 8, 8270, "'camera.local'"},
      {"0.0.0.0", 70000, DataType::UInt16, 640, 512, 8, 8270, "port 70000"},
      {"0.0.0.0", 20000, DataType::UInt16, 640, 512, 100000, 8270,
       "pool of 100000 frames of 655360 bytes needs 62500 MiB, more than the stream buffer "
       "budget of 1024 MiB (stream.bufferMiB)"},
      {"0.0.0.0", 20000, DataType::UInt16, 640, 512, 1639, 8270, "needs 1025 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    try {
      const VrexTcrReceiver receiver(c.address, "", c.port, c.type, c.width, c.height,
                                     c.bufferFrames, c.packetSize, ExtendedInfoMode::None, 1);
      // Reached only if the constructor returned without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // Only a substring is matched, so the rest of the message may add detail.
      EXPECT_NE(e.Message().find(c.cause), std::string::npos) << e.Message();
    }
  }
}

// The optional last constructor argument sets the budget in MiB. The refusal rows show 1024 when
// it is left out.
TEST(VrexTcrReceiverGeometry, KeepsThePoolWithinTheBudgetItIsGiven) {
  // 16 frames of 640 x 512 UInt16 take 10 MiB.
  const auto build = [](std::uint64_t budgetMiB) {
    return VrexTcrReceiver("0.0.0.0", "", 20000, DataType::UInt16, 640, 512, 16, 8270,
                           ExtendedInfoMode::None, 1, budgetMiB);
  };
  // 16 x 0.625 MiB = 10 MiB, so a budget of exactly 10 is accepted and the frame count is kept.
  EXPECT_EQ(build(10).GetBufferFrames(), 16);
  try {
    // One MiB less must be refused, with both the amount needed and the budget named in the
    // message.
    build(9);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("needs 10 MiB, more than the stream buffer budget of 9 MiB"),
              std::string::npos)
        << e.Message();
  }
}

}  // namespace
}  // namespace hvl::tcr::common
