// The stream receiver fed through a real UDP socket on 127.0.0.1 by a scripted sender: loss,
// reordering, duplicates, broken datagrams, late and wrapping frame counters, a sender that
// stalls mid-frame, restarts of the receiver and stops while frames are in flight. Whatever
// arrives, a frame comes out whole or not at all, every datagram is accounted for and the
// receiver goes on normally once the fault is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hvl/tcr/common/comAdptVrex.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "support/loopbackUdp.h"
#include "support/streamBase.h"

namespace hvl::tcr::common {

void PrintTo(const StreamStatistics& s, std::ostream* out) {
  *out << "{received " << s.packetsReceived << ", accepted " << s.packetsAccepted << ", lost "
       << s.packetsLost << ", duplicates " << s.duplicates << ", stale " << s.stale
       << ", otherTopic " << s.otherTopic << ", wrongSize " << s.wrongSize << ", badHeader "
       << s.badHeader << ", badGeometry " << s.badGeometry << ", completed " << s.framesCompleted
       << ", delivered " << s.framesDelivered << ", dropped " << s.framesDropped << ", timedOut "
       << s.framesTimedOut << ", droppedAtQueue " << s.framesDroppedAtQueue << ", restarts "
       << s.counterRestarts << "}";
}

}  // namespace hvl::tcr::common

namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivex::zembo::test::LoopbackUdpSender;

constexpr std::uint32_t kTopic = 7;
constexpr std::uint32_t kAppTag = 0xA5;
// Largest UDP payload over IPv4: 65535 less the IPv4 (20) and UDP (8) headers.
constexpr std::size_t kLargestUdpPayload = 65507;
// The pixels travel in the host's order, so a frame must come out as the bytes that were sent.
constexpr kivex::zembo::VrexByteOrder kHostOrder = std::endian::native == std::endian::big
                                                       ? kivex::zembo::VrexByteOrder::BigEndian
                                                       : kivex::zembo::VrexByteOrder::LittleEndian;

// Frames of UInt16 pixels cut into equal payloads.
struct Geometry {
  int width;
  int height;
  std::size_t payload;

  std::size_t FrameBytes() const { return std::size_t(width) * std::size_t(height) * 2; }
  std::uint32_t Packets() const { return static_cast<std::uint32_t>(FrameBytes() / payload); }
  std::uint16_t PacketSize() const {
    return static_cast<std::uint16_t>(payload + kivex::zembo::kVrexOverhead);
  }
};

constexpr Geometry kSmall{64, 32, 512};   // 8 packets per frame
constexpr Geometry kLossy{128, 64, 512};  // 32 packets per frame

// ---------------------------------------------------------------------------------------------
// Crafting datagrams: pure.

// How a datagram is spoilt on the wire; the header is a valid one of the stream where it fits.
enum class Mangle {
  None,
  Empty,       // 0 bytes
  HeaderOnly,  // the 36 header bytes and nothing more
  OneShort,    // one payload byte missing
  OneLong,     // one byte after the payload
  Largest,     // a header followed by bytes up to the largest UDP payload
};

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Bytes that no other (frame, packet) shares: a payload put in the wrong frame or place shows.
void FillPayload(std::span<std::uint8_t> out, std::uint32_t counter, std::uint32_t packet) {
  const std::uint64_t seed = Mix(std::uint64_t{counter} << 32 | packet);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i % 8 == 0) {
      word = Mix(seed + i);
    }
    out[i] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
  }
}

std::vector<std::uint8_t> EncodeDatagram(const Geometry& g, std::uint32_t counter,
                                         std::uint32_t packet, Mangle mangle = Mangle::None) {
  if (mangle == Mangle::Empty) {
    return {};
  }
  kivex::zembo::VrexPacketHeader header;
  header.byteOrder = kHostOrder;
  header.payloadLength = static_cast<std::uint16_t>(g.payload);
  header.topicId = kTopic;
  header.appTag = kAppTag;
  header.frameCounter = counter;
  header.packetIndex = packet;
  header.packetsPerFrame = g.Packets();
  header.timestampNs = 1'000'000'000ull * counter + 37;
  std::size_t size = kivex::zembo::kVrexHeaderSize + g.payload;
  switch (mangle) {
    case Mangle::HeaderOnly:
      size = kivex::zembo::kVrexHeaderSize;
      break;
    case Mangle::OneShort:
      size -= 1;
      break;
    case Mangle::OneLong:
      size += 1;
      break;
    case Mangle::Largest:
      size = kLargestUdpPayload;
      break;
    default:
      break;
  }
  std::vector<std::uint8_t> bytes(size);
  kivex::zembo::EncodeVrexHeader(header, std::span<std::uint8_t, kivex::zembo::kVrexHeaderSize>(
                                             bytes.data(), kivex::zembo::kVrexHeaderSize));
  const std::span<std::uint8_t> body(bytes.data() + kivex::zembo::kVrexHeaderSize,
                                     bytes.size() - kivex::zembo::kVrexHeaderSize);
  if (mangle == Mangle::None) {
    FillPayload(body, counter, packet);
  } else {
    // Not the packet's bytes: were the datagram taken, its frame would not match.
    std::fill(body.begin(), body.end(), std::uint8_t{0xEE});
  }
  return bytes;
}

std::vector<std::byte> ExpectedFrame(const Geometry& g, std::uint32_t counter) {
  std::vector<std::uint8_t> bytes(g.FrameBytes());
  for (std::uint32_t p = 0; p < g.Packets(); ++p) {
    FillPayload({bytes.data() + p * g.payload, g.payload}, counter, p);
  }
  const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
  return {first, first + bytes.size()};
}

// One datagram of a script.
struct Wire {
  std::uint32_t counter;
  std::uint32_t packet;
  Mangle mangle = Mangle::None;
};
using Script = std::vector<Wire>;

Script Packets(std::uint32_t counter, std::initializer_list<std::uint32_t> packets) {
  Script out;
  for (std::uint32_t p : packets) {
    out.push_back({counter, p});
  }
  return out;
}

Script Range(std::uint32_t counter, std::uint32_t from, std::uint32_t to) {
  Script out;
  for (std::uint32_t p = from; p < to; ++p) {
    out.push_back({counter, p});
  }
  return out;
}

Script Whole(std::uint32_t counter) {
  return Range(counter, 0, kSmall.Packets());
}

Script Join(std::initializer_list<Script> parts) {
  Script out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Receiving.

// Polls `done` every millisecond until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A frame as the test took it: its counter and whether it is exactly what was sent.
struct Got {
  std::uint64_t counter = 0;
  bool exact = false;
};

// Whether `frame` holds exactly what the sender sent as its frame counter says, metadata too.
bool IsExact(const hc::DataFrame& frame, const Geometry& g) {
  const auto wire = static_cast<std::uint32_t>(frame.GetFrameCounter());
  const hc::Parameter* wireMeta = frame.FindMetaData("MetaFrameCounter");
  return frame.GetWidth() == g.width && frame.GetHeight() == g.height &&
         frame.GetDataType() == hc::DataType::UInt16 && wireMeta != nullptr &&
         wireMeta->GetValue() == std::to_string(wire) && frame.Data() == ExpectedFrame(g, wire);
}

std::vector<std::uint64_t> CountersOf(const std::vector<Got>& frames) {
  std::vector<std::uint64_t> out;
  for (const auto& f : frames) {
    out.push_back(f.counter);
  }
  return out;
}

std::size_t Inexact(const std::vector<Got>& frames) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const Got& f) { return !f.exact; }));
}

// A receiver of 127.0.0.1 (port 0: an ephemeral one at each start) that gives the stream
// header's counter to each frame as metadata.
std::unique_ptr<hc::VrexTcrReceiver> NewReceiver(const Geometry& g, int bufferFrames,
                                                 int port = 0) {
  return std::make_unique<hc::VrexTcrReceiver>("127.0.0.1", "", port, hc::DataType::UInt16, g.width,
                                               g.height, bufferFrames, g.PacketSize(),
                                               hc::ExtendedInfoMode::Header, kTopic);
}

// A running receiver and a scripted sender aimed at it. The test waits for the receiver to
// have read what was sent before it looks, so the socket's buffer never overflows and every
// count is exact.
class Rig {
 public:
  Rig(const Geometry& g, int bufferFrames, std::chrono::nanoseconds frameTimeout, int port = 0)
      : geometry(g), owned(NewReceiver(g, bufferFrames, port)), receiver(*owned) {
    receiver.SetFrameTimeout(frameTimeout);
    Start();
  }

  void Start() {
    receiver.Start();
    sender.emplace(receiver.LocalPort());
  }

  void Send(const std::vector<std::uint8_t>& datagram) {
    if (!sender->Send(datagram)) {
      throw std::system_error(errno, std::generic_category(), "scripted send");
    }
    ++sent;
  }
  void Send(const Script& script) {
    for (const auto& w : script) {
      Send(EncodeDatagram(geometry, w.counter, w.packet, w.mangle));
    }
  }

  /// Until the receiver has taken every datagram sent so far off its socket.
  void WaitRead() {
    if (!WaitFor([this] { return receiver.GetStatistics().packetsReceived >= sent; }, 10s)) {
      throw std::runtime_error("the receiver read " +
                               std::to_string(receiver.GetStatistics().packetsReceived) + " of " +
                               std::to_string(sent) + " datagrams within 10 s");
    }
  }

  /// Every complete frame waiting now.
  std::vector<Got> TakeAll() {
    std::vector<Got> out;
    hc::DataFrame frame;
    while (receiver.Receive(frame, 0ns)) {
      out.push_back({frame.GetFrameCounter(), IsExact(frame, geometry)});
    }
    return out;
  }

  hc::ReceiverStatistics Stats() const { return receiver.GetStatistics(); }

  const Geometry geometry;

 private:
  std::unique_ptr<hc::VrexTcrReceiver> owned;

 public:
  hc::VrexTcrReceiver& receiver;
  std::optional<LoopbackUdpSender> sender;
  std::uint64_t sent = 0;  // over every run of the receiver, as its statistics count
};

void Append(std::vector<Got>& to, const std::vector<Got>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// ---------------------------------------------------------------------------------------------
// Loss.

TEST(StreamFaultsThroughSocket, LossDeliversOnlyWholeFramesAndCountsEveryLostOne) {
  struct Case {
    const char* name;
    double ratio;
    std::uint32_t seed;
  };
  const Case cases[] = {
      {"0.1 % loss", 0.001, 101},
      {"1 % loss", 0.01, 102},
      {"5 % loss", 0.05, 103},
  };
  constexpr std::uint32_t kFrames = 150;
  const std::uint32_t packets = kLossy.Packets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The losses, fixed by the seed (a draw below the ratio of 2^32 loses the datagram).
    std::mt19937 rng(c.seed);
    const auto threshold = static_cast<std::uint32_t>(c.ratio * 4294967296.0);
    std::vector<std::vector<bool>> lost(kFrames, std::vector<bool>(packets));
    std::uint64_t lostPackets = 0;
    std::vector<std::uint64_t> whole;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      std::uint32_t lostHere = 0;
      for (std::uint32_t p = 0; p < packets; ++p) {
        lost[f][p] = rng() < threshold;
        lostHere += lost[f][p] ? 1 : 0;
      }
      // A frame none of whose datagrams comes is only noticed between two that do.
      ASSERT_LT(lostHere, packets) << "frame " << f;
      lostPackets += lostHere;
      if (lostHere == 0) {
        whole.push_back(f);
      }
    }
    ASSERT_GT(lostPackets, 0u) << "the seed loses nothing";

    // Every frame ends by a later one or by the stop, however slow the machine.
    Rig rig(kLossy, 8, 30s);
    std::vector<Got> got;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      for (std::uint32_t p = 0; p < packets; ++p) {
        if (!lost[f][p]) {
          rig.Send(EncodeDatagram(kLossy, f, p));
        }
      }
      // Four frames at a time: a read of the socket spans frames and their holes, and the
      // socket's buffer holds them even at the system's default size.
      if (f % 4 == 3) {
        rig.WaitRead();
        Append(got, rig.TakeAll());
      }
    }
    rig.WaitRead();
    rig.receiver.Stop();  // gives up a last frame that misses packets
    Append(got, rig.TakeAll());

    EXPECT_EQ(CountersOf(got), whole);
    EXPECT_EQ(Inexact(got), 0u);
    const auto s = rig.Stats();
    EXPECT_EQ(s.packetsReceived, rig.sent);
    EXPECT_EQ(s.packetsAccepted, rig.sent);
    EXPECT_EQ(s.packetsLost, lostPackets);
    EXPECT_EQ(s.framesCompleted, whole.size());
    EXPECT_EQ(s.framesDelivered, whole.size());
    EXPECT_EQ(s.framesDropped, kFrames - whole.size());
    EXPECT_EQ(s.framesDroppedAtQueue, 0u);
    EXPECT_EQ(s.Discarded(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Scripted faults: each script ends with clean frames, which must come through as usual.

TEST(StreamFaultsThroughSocket, ScriptedFaultsEndEveryFrameWholeOrCounted) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::uint64_t> delivered;  // extended counters, in delivery order
    hc::StreamStatistics stats;            // payload moves aside: they depend on the batches
  };
  const auto broken = [](Mangle mangle) {
    // Where the broken datagram comes, the receiver has just guessed packet 3's place for it.
    return Join({Whole(0), Range(1, 0, 3), {{1, 3, mangle}}, Range(1, 3, 8), Whole(2)});
  };
  const hc::StreamStatistics brokenStats{.packetsReceived = 25,
                                         .packetsAccepted = 24,
                                         .wrongSize = 1,
                                         .framesCompleted = 3,
                                         .framesDelivered = 3};
  const std::vector<Case> cases = {
      {"the first packet of a frame lost",
       Join({Whole(0), Range(1, 1, 8), Whole(2), Whole(3)}),
       {0, 2, 3},
       {.packetsReceived = 31,
        .packetsAccepted = 31,
        .packetsLost = 1,
        .framesCompleted = 3,
        .framesDelivered = 3,
        .framesDropped = 1}},
      {"the last packet of a frame lost",
       Join({Whole(0), Range(1, 0, 7), Whole(2), Whole(3)}),
       {0, 2, 3},
       {.packetsReceived = 31,
        .packetsAccepted = 31,
        .packetsLost = 1,
        .framesCompleted = 3,
        .framesDelivered = 3,
        .framesDropped = 1}},
      {"a whole frame lost",
       Join({Whole(0), Whole(2), Whole(3)}),
       {0, 2, 3},
       {.packetsReceived = 24,
        .packetsAccepted = 24,
        .packetsLost = 8,
        .framesCompleted = 3,
        .framesDelivered = 3,
        .framesDropped = 1}},
      {"reordered within a frame",
       Join({Whole(0), Packets(1, {7, 3, 0, 5, 1, 6, 2, 4}), Whole(2)}),
       {0, 1, 2},
       {.packetsReceived = 24, .packetsAccepted = 24, .framesCompleted = 3, .framesDelivered = 3}},
      {"two frames interleaved",
       Join({Whole(0), Range(1, 0, 6), Range(2, 0, 4), Range(1, 6, 8), Range(2, 4, 8), Whole(3)}),
       {0, 1, 2, 3},
       {.packetsReceived = 32, .packetsAccepted = 32, .framesCompleted = 4, .framesDelivered = 4}},
      {"a frame completes before the last packet of the one before it",
       Join({Whole(0), Range(1, 0, 7), Whole(2), Packets(1, {7}), Whole(3)}),
       {0, 2, 3},
       {.packetsReceived = 32,
        .packetsAccepted = 31,
        .packetsLost = 1,
        .stale = 1,
        .framesCompleted = 3,
        .framesDelivered = 3,
        .framesDropped = 1}},
      {"duplicates within a frame, of an ended packet and of a whole frame",
       Join({Whole(0), Packets(1, {0, 0, 1, 2, 2, 3, 4, 5, 6, 6, 7}), Packets(0, {7}), Whole(2),
             Whole(2), Whole(3)}),
       {0, 1, 2, 3},
       {.packetsReceived = 44,
        .packetsAccepted = 32,
        .duplicates = 3,
        .stale = 9,
        .framesCompleted = 4,
        .framesDelivered = 4}},
      {"late datagrams of an older frame",
       Join({Whole(0), Whole(1), Whole(2), Whole(3), Whole(4), Packets(2, {0, 3, 7}), Whole(5)}),
       {0, 1, 2, 3, 4, 5},
       {.packetsReceived = 51,
        .packetsAccepted = 48,
        .stale = 3,
        .framesCompleted = 6,
        .framesDelivered = 6}},
      {"the frame counter wraps, frames interleaved across the wrap",
       Join({Whole(0xFFFFFFFE), Range(0xFFFFFFFF, 0, 7), Range(0, 0, 4), Packets(0xFFFFFFFF, {7}),
             Range(0, 4, 8), Packets(0xFFFFFFFE, {2}), Whole(1)}),
       {0xFFFFFFFE, 0xFFFFFFFF, 0x100000000, 0x100000001},
       {.packetsReceived = 33,
        .packetsAccepted = 32,
        .stale = 1,
        .framesCompleted = 4,
        .framesDelivered = 4}},
      {"frames lost across the wrap",
       Join({Whole(0xFFFFFFFE), Whole(1), Whole(2)}),
       {0xFFFFFFFE, 0x100000001, 0x100000002},
       {.packetsReceived = 24,
        .packetsAccepted = 24,
        .packetsLost = 16,
        .framesCompleted = 3,
        .framesDelivered = 3,
        .framesDropped = 2}},
      {"a datagram of 0 bytes", broken(Mangle::Empty), {0, 1, 2}, brokenStats},
      {"a datagram of the header only", broken(Mangle::HeaderOnly), {0, 1, 2}, brokenStats},
      {"a datagram one byte short", broken(Mangle::OneShort), {0, 1, 2}, brokenStats},
      {"a datagram one byte long", broken(Mangle::OneLong), {0, 1, 2}, brokenStats},
      {"a datagram of 65507 bytes", broken(Mangle::Largest), {0, 1, 2}, brokenStats},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No frame may time out here, however slow the machine: every frame ends by the script.
    Rig rig(kSmall, 8, 30s);
    rig.Send(c.script);
    rig.WaitRead();
    const auto got = rig.TakeAll();
    EXPECT_EQ(CountersOf(got), c.delivered);
    EXPECT_EQ(Inexact(got), 0u);
    rig.receiver.Stop();
    auto s = rig.Stats();
    s.payloadMoves = 0;
    EXPECT_EQ(s, c.stats);
  }
}

TEST(StreamFaultsThroughSocket, ALoneDatagramFarBehindCostsNoFrame) {
  // A datagram of a frame delivered long ago (more than 64 frames back) arrives in the middle
  // of a frame: the frame must still come whole, and nothing was lost.
  Rig rig(kSmall, 8, 30s);
  std::vector<Got> got;
  for (std::uint32_t f = 0; f < 100; ++f) {
    rig.Send(Whole(f));
    if (f % 4 == 3) {
      rig.WaitRead();
      Append(got, rig.TakeAll());
    }
  }
  rig.Send(Join({Range(100, 0, 4), Packets(10, {5}), Range(100, 4, 8), Whole(101)}));
  rig.WaitRead();
  Append(got, rig.TakeAll());
  rig.receiver.Stop();

  std::vector<std::uint64_t> all(102);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(CountersOf(got), all);
  EXPECT_EQ(Inexact(got), 0u);
  auto s = rig.Stats();
  s.payloadMoves = 0;
  EXPECT_EQ(s, (hc::StreamStatistics{.packetsReceived = 817,
                                     .packetsAccepted = 816,
                                     .stale = 1,
                                     .framesCompleted = 102,
                                     .framesDelivered = 102}));
}

// ---------------------------------------------------------------------------------------------
// A sender that stops mid-frame.

TEST(StreamFaultsThroughSocket, AFrameLeftHalfSentIsGivenUpAfterTheTimeoutAndItsBufferReused) {
  // Two buffers: one holds a complete frame nobody has read yet, the other the half-sent one.
  // Unless the timeout frees the second, the next frame can only have the first by dropping
  // the unread frame.
  constexpr auto kTimeout = 150ms;
  Rig rig(kSmall, 2, kTimeout);
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t first = 3 * round;
    rig.Send(Whole(first));
    rig.Send(Range(first + 1, 0, 3));
    const auto lastSent = Clock::now();
    rig.Send(Range(first + 1, 3, 4));  // and the sender stops here
    rig.WaitRead();
    ASSERT_TRUE(WaitFor([&] { return rig.Stats().framesTimedOut == round + 1; }, 5s));
    EXPECT_GE(Clock::now() - lastSent, kTimeout) << "given up before its time";
    // The sender goes on where it stopped: too late for that frame.
    rig.Send(Range(first + 1, 4, 8));
    rig.Send(Whole(first + 2));
    rig.WaitRead();
    const auto got = rig.TakeAll();
    EXPECT_EQ(CountersOf(got), (std::vector<std::uint64_t>{first, first + 2}));
    EXPECT_EQ(Inexact(got), 0u);
  }
  const auto s = rig.Stats();
  EXPECT_EQ(s.framesTimedOut, 3u);
  EXPECT_EQ(s.framesDropped, 3u);
  EXPECT_EQ(s.packetsLost, 12u);
  EXPECT_EQ(s.stale, 12u);
  EXPECT_EQ(s.framesDelivered, 6u);
  EXPECT_EQ(s.framesDroppedAtQueue, 0u);
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping the receiver.

TEST(StreamFaultsThroughSocket, ThreeStartStopCyclesWithTrafficEachStartAfresh) {
  // The box sends to one configured port: every start binds it again.
  const std::uint16_t port = kivex::zembo::test::FreeLoopbackUdpPort();
  Rig rig(kSmall, 8, 30s, port);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle > 0) {
      rig.Start();
    }
    ASSERT_TRUE(rig.receiver.IsRunning());
    ASSERT_EQ(rig.receiver.LocalPort(), port);
    // Every acquisition counts its frames from 0 again: no datagram of it may look late.
    for (std::uint32_t f = 0; f < 6; ++f) {
      rig.Send(Whole(f));
    }
    rig.Send(Range(6, 0, 3));  // in flight when the stop comes
    rig.WaitRead();

    const auto stopping = Clock::now();
    rig.receiver.Stop();
    EXPECT_LT(Clock::now() - stopping, 2s);
    EXPECT_FALSE(rig.receiver.IsRunning());
    EXPECT_EQ(rig.receiver.LocalPort(), 0);
    // The complete frames outlive the stop, the partial one does not.
    const auto got = rig.TakeAll();
    EXPECT_EQ(CountersOf(got), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Inexact(got), 0u);
    hc::DataFrame none;
    const auto waiting = Clock::now();
    EXPECT_FALSE(rig.receiver.Receive(none, 10s));
    EXPECT_LT(Clock::now() - waiting, 1s) << "a stopped receiver made its reader wait";
  }
  const auto s = rig.Stats();
  EXPECT_EQ(s.packetsReceived, rig.sent);
  EXPECT_EQ(s.framesCompleted, 18u);
  EXPECT_EQ(s.framesDelivered, 18u);
  EXPECT_EQ(s.framesDropped, 3u);
  EXPECT_EQ(s.packetsLost, 15u);
  EXPECT_EQ(s.Discarded(), 0u);
  EXPECT_EQ(s.counterRestarts, 0u);
}

// Sends frame after frame to one port, with rising counters, until destroyed.
class Flood {
 public:
  Flood(const Geometry& g, std::uint16_t port)
      : geometry(g), sender(port), worker([this] { Run(); }) {}
  ~Flood() {
    stop = true;
    worker.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  void Run() {
    for (std::uint32_t counter = 0; !stop; ++counter) {
      for (std::uint32_t p = 0; p < geometry.Packets(); ++p) {
        // Refusals are expected once the receiver has closed its port.
        sender.Send(EncodeDatagram(geometry, counter, p));
      }
      // About 5000 frames a second: a steady stream that leaves the machine some room.
      std::this_thread::sleep_for(200us);
    }
  }

  const Geometry geometry;
  const LoopbackUdpSender sender;
  std::atomic<bool> stop{false};
  std::thread worker;  // last: starts once the rest is built
};

// Reads frames on a thread of its own until `receiveFrame` says there is nothing more to read.
// `cancelWait` ends a wait in `receiveFrame`: the reader calls it when it is destroyed still
// reading (a test that failed half-way), so that it never waits for the thread longer than that.
class Reader {
 public:
  using ReceiveFunction = std::function<bool(hc::DataFrame&)>;

  Reader(const Geometry& g, ReceiveFunction receiveFrame, std::function<void()> cancelWait)
      : geometry(g),
        receive(std::move(receiveFrame)),
        unblock(std::move(cancelWait)),
        worker([this] { Run(); }) {}
  ~Reader() {
    if (!ended) {
      unblock();
    }
    Join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Join() {
    if (worker.joinable()) {
      worker.join();
    }
  }
  std::size_t Frames() const { return frames.load(); }
  std::size_t Inexact() const { return inexact.load(); }
  Clock::time_point EndedAt() const { return endedAt; }  // after Join

 private:
  void Run() {
    hc::DataFrame frame;
    while (receive(frame)) {
      if (!IsExact(frame, geometry)) {
        ++inexact;
      }
      ++frames;
    }
    endedAt = Clock::now();
    ended = true;
  }

  const Geometry geometry;
  ReceiveFunction receive;
  std::function<void()> unblock;
  std::atomic<std::size_t> frames{0};
  std::atomic<std::size_t> inexact{0};
  std::atomic<bool> ended{false};
  Clock::time_point endedAt;
  std::thread worker;  // last
};

TEST(StreamFaultsThroughSocket, StopWhileFramesAreInFlightIsPromptAndAStartResumes) {
  auto receiver = NewReceiver(kSmall, 8);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    receiver->Start();
    Flood flood(kSmall, receiver->LocalPort());
    // A reader that waits far longer than a stop may take: only the stop can end its wait.
    Reader reader(
        kSmall, [&](hc::DataFrame& frame) { return receiver->Receive(frame, 30s); },
        [&] { receiver->Stop(); });
    ASSERT_TRUE(WaitFor([&] { return reader.Frames() >= 20; }, 10s))
        << reader.Frames() << " frames";

    const auto stopping = Clock::now();
    receiver->Stop();
    EXPECT_LT(Clock::now() - stopping, 2s);
    reader.Join();
    EXPECT_LT(reader.EndedAt() - stopping, 2s) << "the reader stayed blocked after the stop";
    EXPECT_EQ(reader.Inexact(), 0u);
  }
  // Destroyed while running under traffic: the destructor stops it as promptly.
  receiver->Start();
  Flood flood(kSmall, receiver->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return receiver->GetStatistics().framesCompleted >= 60; }, 10s));
  const auto destroying = Clock::now();
  receiver.reset();
  EXPECT_LT(Clock::now() - destroying, 2s);
}

// The streaming adapter base, as the framework's acquisition thread drives it.
class TestAdapter : public hc::ComAdptVrex {};

class StreamFaultsThroughAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    kivex::zembo::test::ConfigureStreamBase(kSmall.width, kSmall.height, kSmall.PacketSize(),
                                            kTopic, 8);
    adapter.InitialiseUser();
  }
  void TearDown() override { hc::Config::Instance().Clear(); }

  TestAdapter adapter;
};

TEST_F(StreamFaultsThroughAdapter, StopUserWhileAReaderLoopsAndFramesAreInFlight) {
  // The acquisition thread calls ReceiveUser again as soon as it returns, until the hook says
  // no acquisition runs; StopUser must get through between those calls.
  const auto receive = [this](hc::DataFrame& frame) {
    bool received = false;
    bool timedout = false;
    try {
      while (!received) {
        adapter.ReceiveUser(frame, received, 30.0, timedout);
      }
    } catch (const hc::Exception&) {
      return false;  // "No acquisition running"
    }
    return true;
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    adapter.StartUser();
    ASSERT_NE(adapter.GetReceiver(), nullptr);
    Flood flood(kSmall, adapter.GetReceiver()->LocalPort());
    Reader reader(kSmall, receive, [this] { adapter.StopUser(); });
    ASSERT_TRUE(WaitFor([&] { return reader.Frames() >= 20; }, 10s))
        << reader.Frames() << " frames";

    const auto stopping = Clock::now();
    adapter.StopUser();
    EXPECT_LT(Clock::now() - stopping, 2s);
    EXPECT_FALSE(adapter.IsAcquiring());
    reader.Join();
    EXPECT_LT(reader.EndedAt() - stopping, 2s);
    EXPECT_EQ(reader.Inexact(), 0u);
  }
  const auto s = adapter.GetReceiverStatistics();
  EXPECT_GE(s.framesDelivered, 60u);
  EXPECT_EQ(s.Discarded(), 0u);
}

}  // namespace
