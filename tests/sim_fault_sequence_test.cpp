// The stream faults' datagram sequence without sockets: which datagrams of each frame go out,
// in which order and how long, for loss, duplication, reordering and truncation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/sim/faultSequence.h"

namespace zembo::sim {
namespace {

constexpr auto kHeader = static_cast<std::uint32_t>(kivex::zembo::kVrexHeaderSize);

using Frame = std::vector<WireDatagram>;

struct Sent {
  std::vector<Frame> frames;
  FaultCounts counts;
};

// Frame after frame from one dice, as the generator draws them.
Sent Datagrams(FaultDice& dice, std::uint32_t packets, std::uint32_t payload, int frames) {
  Sent run;
  for (int f = 0; f < frames; ++f) {
    FrameDatagrams sequence(packets, payload, dice, run.counts);
    Frame frame;
    while (const std::optional<WireDatagram> datagram = sequence.Next()) {
      frame.push_back(*datagram);
    }
    run.frames.push_back(std::move(frame));
  }
  return run;
}

Sent Datagrams(const StreamFaults& faults, std::uint32_t packets, std::uint32_t payload,
               int frames) {
  FaultDice dice(faults);
  return Datagrams(dice, packets, payload, frames);
}

std::string Describe(const Frame& frame) {
  std::string text;
  for (const WireDatagram& d : frame) {
    text += std::to_string(d.packet) + ":" + std::to_string(d.length) + " ";
  }
  return text;
}

// What the counts must say about the frames, whatever the seed: each packet goes out once,
// twice when duplicated, or not at all when lost; only truncated ones are short; a reordered
// datagram trades places with its neighbour, so each swap is one place where the packet
// index goes down.
void ExpectCountsAgree(const Sent& run, std::uint32_t packets, std::uint32_t payload) {
  const std::uint32_t full = kHeader + payload;
  FaultCounts seen;
  for (const Frame& frame : run.frames) {
    SCOPED_TRACE(Describe(frame));
    std::map<std::uint32_t, std::vector<std::uint32_t>> lengths;  // per packet, in order
    for (std::size_t i = 0; i < frame.size(); ++i) {
      ASSERT_LT(frame[i].packet, packets);
      lengths[frame[i].packet].push_back(frame[i].length);
      if (i > 0 && frame[i].packet < frame[i - 1].packet) {
        ++seen.reordered;
      }
    }
    seen.dropped += packets - lengths.size();
    for (const auto& [packet, sent] : lengths) {
      ASSERT_LE(sent.size(), 2u) << "packet " << packet;
      if (sent.size() == 2) {
        ++seen.duplicated;
        EXPECT_EQ(sent[0], sent[1]) << "a duplicate differs from its original, packet " << packet;
      }
      if (sent[0] == full) {
        continue;
      }
      ++seen.truncated;
      if (payload > 0) {
        EXPECT_GE(sent[0], kHeader) << "a cut into the header, packet " << packet;
        EXPECT_LT(sent[0], full) << "packet " << packet;
      } else {
        EXPECT_LT(sent[0], kHeader) << "packet " << packet;
      }
    }
    // Reordering moves a datagram by one place at most.
    Frame sorted = frame;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.packet < b.packet; });
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const bool near = frame[i] == sorted[i] || (i > 0 && frame[i] == sorted[i - 1]) ||
                        (i + 1 < frame.size() && frame[i] == sorted[i + 1]);
      EXPECT_TRUE(near) << "datagram " << i << " moved more than one place";
    }
  }
  EXPECT_EQ(seen.dropped, run.counts.dropped);
  EXPECT_EQ(seen.duplicated, run.counts.duplicated);
  EXPECT_EQ(seen.reordered, run.counts.reordered);
  EXPECT_EQ(seen.truncated, run.counts.truncated);
}

struct Case {
  std::string name;
  StreamFaults faults;
  std::uint32_t packets = 16;
  std::uint32_t payload = 1024;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"no faults", {}},
      {"loss", {.lossRatio = 0.3, .seed = 7}},
      {"duplicates", {.duplicateRatio = 0.3, .seed = 7}},
      {"reordering", {.reorderRatio = 0.3, .seed = 7}},
      {"truncation", {.truncateRatio = 0.3, .seed = 7}},
      {"truncation of empty payloads", {.truncateRatio = 0.5, .seed = 3}, 16, 0},
      {"everything at once", {0.2, 0.2, 0.2, 0.2, 99}, 64},
      {"duplicated and reordered always", {.duplicateRatio = 1.0, .reorderRatio = 1.0}, 7},
      {"one packet per frame", {0.1, 0.4, 0.9, 0.3, 5}, 1},
  };
  return cases;
}

TEST(SimFaultSequence, SameFaultsAndSeedGiveTheSameDatagramsEveryTime) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Sent first = Datagrams(c.faults, c.packets, c.payload, 20);
    const Sent second = Datagrams(c.faults, c.packets, c.payload, 20);
    EXPECT_EQ(first.frames, second.frames);
    ExpectCountsAgree(first, c.packets, c.payload);

    // New faults start their seed's sequence over, as a live fault change does.
    FaultDice dice(c.faults);
    Datagrams(dice, c.packets, c.payload, 3);
    dice.Reset(c.faults);
    EXPECT_EQ(Datagrams(dice, c.packets, c.payload, 20).frames, first.frames);
  }
}

TEST(SimFaultSequence, WithoutFaultsEveryPacketGoesOutWholeAndInOrder) {
  Frame plain;
  for (std::uint32_t packet = 0; packet < 9; ++packet) {
    plain.push_back({packet, kHeader + 512});
  }
  for (const std::uint32_t seed : {1u, 2u, 12345u}) {
    const Sent run = Datagrams(StreamFaults{.seed = seed}, 9, 512, 4);
    for (const Frame& frame : run.frames) {
      EXPECT_EQ(frame, plain) << Describe(frame);
    }
    EXPECT_EQ(
        run.counts.dropped + run.counts.duplicated + run.counts.reordered + run.counts.truncated,
        0u);
  }
  EXPECT_TRUE(Datagrams(StreamFaults{}, 0, 512, 1).frames.front().empty());
}

TEST(SimFaultSequence, CertainFaultsGiveTheirExactSequence) {
  const std::uint32_t full = kHeader + 100;
  struct Certain {
    std::string name;
    StreamFaults faults;
    std::vector<std::uint32_t> packets;  // of one 5-packet frame, in wire order
  };
  const std::vector<Certain> cases = {
      {"every datagram lost", {.lossRatio = 1.0}, {}},
      {"every datagram twice", {.duplicateRatio = 1.0}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
      {"every pair swapped", {.reorderRatio = 1.0}, {1, 0, 3, 2, 4}},
      // A datagram is never swapped with its own duplicate, so the swap takes the next packet.
      {"duplicated and swapped",
       {.duplicateRatio = 1.0, .reorderRatio = 1.0},
       {0, 1, 0, 2, 1, 3, 2, 4, 3, 4}},
  };
  for (const Certain& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent run = Datagrams(c.faults, 5, 100, 1);
    Frame expected;
    for (const std::uint32_t packet : c.packets) {
      expected.push_back({packet, full});
    }
    EXPECT_EQ(run.frames.front(), expected) << Describe(run.frames.front());
  }
}

TEST(SimFaultSequence, FramesDrawOnFromTheSameDiceAndSeedsDiffer) {
  const StreamFaults faults{.lossRatio = 0.5, .seed = 11};
  const Sent run = Datagrams(faults, 64, 256, 2);
  // A loss pattern that repeated with every frame would hit the same pixels every time.
  EXPECT_NE(run.frames[0], run.frames[1]);
  StreamFaults reseeded = faults;
  reseeded.seed = 12;
  EXPECT_NE(Datagrams(reseeded, 64, 256, 2).frames, run.frames);
}

}  // namespace
}  // namespace zembo::sim
