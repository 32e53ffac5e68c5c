/*
 * Turns one frame's packets into the datagrams a faulty link would deliver. Pull walks the packet
 * indices in order and rolls, for each packet, for loss, truncation and duplication. Next may then
 * swap the datagram it pulled with the one after it. FaultDice holds the current StreamFaults and
 * a generator seeded from them, so a Reset with the same faults gives the same sequence of rolls.
 * Every fault taken is counted in the shared FaultCounts.
 */
#include "zembo/sim/faultSequence.h"

#include <utility>

#include "kivex/zembo/wire/streamHeader.h"

namespace zembo::sim {

namespace {

constexpr auto kHeaderBytes = static_cast<std::uint32_t>(kivex::zembo::kVrexHeaderSize);

}  // namespace

void FaultDice::Reset(const StreamFaults& faults) {
  current = faults;
  rng.seed(faults.seed);
}

// A ratio of zero or less returns false without drawing, so a disabled fault leaves the draws for
// the other faults unchanged.
bool FaultDice::Roll(double ratio) {
  return ratio > 0.0 && static_cast<double>(rng()) * 0x1.0p-32 < ratio;
}

// Bound 0 returns 0 without drawing; otherwise the draw is reduced modulo bound, so bound 5 gives
// 0..4.
std::uint32_t FaultDice::Below(std::uint32_t bound) {
  return bound == 0 ? 0 : static_cast<std::uint32_t>(rng() % bound);
}

FrameDatagrams::FrameDatagrams(std::uint32_t packets, std::uint32_t payloadBytes,
                               FaultDice& faultDice, FaultCounts& faultCounts)
    : packetCount(packets),
      payload(payloadBytes),
      fullLength(kHeaderBytes + payloadBytes),
      dice(faultDice),
      counts(faultCounts) {}

std::optional<WireDatagram> FrameDatagrams::Next() {
  if (swapped) {
    return std::exchange(swapped, std::nullopt);
  }
  std::optional<WireDatagram> out = Pull();
  // The reorder roll happens only once a datagram exists, and only then is a second one pulled.
  if (!out || !dice.Roll(dice.Faults().reorderRatio)) {
    return out;
  }
  std::optional<WireDatagram> following = Pull();
  if (!following) {
    return out;
  }
  if (following->packet == out->packet) {
    // Swapping a datagram with its own duplicate would change nothing.
    lookahead = following;
    return out;
  }
  // The earlier datagram waits in swapped and is returned by the next call, so packets 3 then 4
  // come out as 4 then 3.
  swapped = out;
  ++counts.reordered;
  return following;
}

std::optional<WireDatagram> FrameDatagrams::Pull() {
  if (lookahead) {
    return std::exchange(lookahead, std::nullopt);
  }
  // A duplicate comes out right after its original unless a reorder has pulled it in ahead.
  if (duplicate) {
    return std::exchange(duplicate, std::nullopt);
  }
  const StreamFaults& faults = dice.Faults();
  while (nextPacket < packetCount) {
    const std::uint32_t packet = nextPacket++;
    if (dice.Roll(faults.lossRatio)) {
      ++counts.dropped;
      continue;
    }
    WireDatagram out{packet, fullLength};
    if (dice.Roll(faults.truncateRatio)) {
      out.length = TruncatedLength();
      ++counts.truncated;
    }
    if (dice.Roll(faults.duplicateRatio)) {
      duplicate = out;
      ++counts.duplicated;
    }
    return out;
  }
  return std::nullopt;
}

// With a header of H bytes and a payload of 100, the result is H + 0..99; with no payload, it is
// 0..fullLength-1.
std::uint32_t FrameDatagrams::TruncatedLength() {
  // The header stays whole when there is payload to cut, so that the receiver sees a datagram
  // shorter than its header announces.
  return payload > 0 ? kHeaderBytes + dice.Below(payload) : dice.Below(fullLength);
}

}  // namespace zembo::sim
