#pragma once
// Counters of the stream receiver, readable by whoever holds a receiver.

#include <cstdint>

#include "zembo/receiver/senderFilter.h"

namespace zembo::receiver {

/// Counters since construction. Every datagram read is either foreign or one of our stream's
/// packets; every packet is counted once in packetsAccepted or in exactly one of the discard
/// reasons.
struct StreamStatistics {
  std::uint64_t packetsReceived = 0;  // datagrams of our sender handed in
  std::uint64_t packetsAccepted = 0;  // placed into a frame
  std::uint64_t packetsLost = 0;      // missing from dropped frames (never-seen frames included)
  std::uint64_t payloadMoves = 0;     // payloads that landed off their place and were moved
  // Discarded datagrams, by reason.
  std::uint64_t duplicates = 0;   // packet already placed in its frame
  std::uint64_t stale = 0;        // frame already ended, or older than the frames in progress
  std::uint64_t otherTopic = 0;   // header of another topic
  std::uint64_t wrongSize = 0;    // datagram length is not header + payload (truncated, padded)
  std::uint64_t badHeader = 0;    // magic, version or byte-order flag unknown
  std::uint64_t badGeometry = 0;  // payload length, packets per frame or packet index disagree
  // Frames.
  std::uint64_t framesCompleted = 0;
  std::uint64_t framesDelivered = 0;
  std::uint64_t framesDropped = 0;         // incomplete: missing packets, timed out, never seen
  std::uint64_t framesTimedOut = 0;        // the part of framesDropped that timed out
  std::uint64_t framesDroppedAtQueue = 0;  // complete, but dropped for a newer one (slow reader)
  // The sender's frame counter jumped back by more than 64 frames in two datagrams in a row (of
  // one frame or of two consecutive ones): it counts afresh, and the frames in progress are
  // dropped. Less far back, or a lone datagram that far back, is stale.
  std::uint64_t counterRestarts = 0;
  // Datagrams from another sender than the box (address, source port) or with another
  // application tag: not looked at further.
  std::uint64_t foreignDatagrams = 0;
  std::uint64_t foreignBytes = 0;  // their UDP payloads, stream header included
  // Source of the first foreign datagram (host byte order; zero while none came).
  std::uint32_t firstForeignAddress = 0;
  std::uint16_t firstForeignPort = 0;

  std::uint64_t Discarded() const {
    return duplicates + stale + otherTopic + wrongSize + badHeader + badGeometry;
  }
  /// Every datagram that reached the port, ours and foreign.
  std::uint64_t DatagramsReceived() const { return packetsReceived + foreignDatagrams; }
  Endpoint FirstForeignSender() const { return {firstForeignAddress, firstForeignPort}; }
  friend bool operator==(const StreamStatistics&, const StreamStatistics&) = default;
};

}  // namespace zembo::receiver
