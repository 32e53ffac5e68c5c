#pragma once
// Which datagrams of a frame go on the wire, in which order and how long, once the stream
// faults have had their say. Pure: the same faults and seed give the same sequence every time.

#include <cstdint>
#include <optional>
#include <random>

namespace zembo::sim {

/// Faults applied to datagrams on the wire; ratios are probabilities per datagram in [0, 1].
struct StreamFaults {
  double lossRatio = 0.0;
  double duplicateRatio = 0.0;
  double reorderRatio = 0.0;   // swap with the next datagram of the same frame
  double truncateRatio = 0.0;  // send the datagram cut short
  std::uint32_t seed = 1;
};

/// Fault decisions for one datagram after another, repeatable from the seed.
class FaultDice {
 public:
  FaultDice() = default;
  explicit FaultDice(const StreamFaults& faults) { Reset(faults); }

  /// New faults, and the sequence of decisions from the start of their seed.
  void Reset(const StreamFaults& faults);
  const StreamFaults& Faults() const { return current; }
  /// True with probability `ratio`; draws nothing for a ratio of 0 or less.
  bool Roll(double ratio);
  /// A number from 0 to bound - 1 (0 for a bound of 0).
  std::uint32_t Below(std::uint32_t bound);

 private:
  StreamFaults current;
  std::mt19937 rng;
};

/// What the faults did to the datagrams of the frames so far.
struct FaultCounts {
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t truncated = 0;  // counted once for a truncated datagram that is duplicated
};

/// One datagram to send: which packet of the frame, and how many bytes of it.
struct WireDatagram {
  std::uint32_t packet = 0;
  std::uint32_t length = 0;  // stream header + payload; less when truncated
  friend bool operator==(const WireDatagram&, const WireDatagram&) = default;
};

/// The datagrams of one frame in wire order, after loss, truncation, duplication and
/// reordering. A duplicate follows its original at once unless a swap comes between; a
/// reordered datagram trades places with the one after it, never with its own duplicate.
class FrameDatagrams {
 public:
  /// `packets` datagrams of a header and `payloadBytes` each; `dice` and `counts` go on from
  /// frame to frame and must outlive this.
  FrameDatagrams(std::uint32_t packets, std::uint32_t payloadBytes, FaultDice& faultDice,
                 FaultCounts& faultCounts);

  /// The next datagram to send; nullopt once the frame is done.
  std::optional<WireDatagram> Next();

 private:
  std::optional<WireDatagram> Pull();
  std::uint32_t TruncatedLength();

  std::uint32_t packetCount;
  std::uint32_t payload;
  std::uint32_t fullLength;
  FaultDice& dice;
  FaultCounts& counts;
  std::uint32_t nextPacket = 0;
  std::optional<WireDatagram> duplicate;  // to send right after its original
  std::optional<WireDatagram> lookahead;  // pulled for a swap that did not happen
  std::optional<WireDatagram> swapped;    // to send after the one that overtook it
};

}  // namespace zembo::sim
