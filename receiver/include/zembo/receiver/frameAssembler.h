#pragma once
// Reassembly of stream datagrams into frames, with no socket, thread or clock of its own: the
// receiving thread hands it each datagram and the current time, tests hand it tables.
//
// Zero copy: the caller asks where the payloads of the next datagrams will probably belong
// (Predict) and lets the socket write them there; Accept then reads the header and, only when
// the guess was wrong, moves the payload to its place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/receiver/senderFilter.h"
#include "zembo/receiver/statistics.h"

namespace zembo::receiver {
using kivex::zembo::VrexByteOrder;
using kivex::zembo::VrexPacketHeader;

/// How a frame left the assembler.
enum class FrameStatus {
  Complete,        // every packet arrived; queued for delivery
  MissingPackets,  // dropped: a later frame completed, or the pool needed its buffer
  TimedOut,        // dropped: no datagram of it arrived for the frame timeout
};

struct StreamGeometry {
  std::uint32_t topicId = 0;          // the only topic accepted
  std::size_t payloadBytes = 0;       // pixel bytes per datagram
  std::uint32_t packetsPerFrame = 0;  // payloadBytes x packetsPerFrame = frame bytes
  std::size_t poolFrames = 2;         // frame buffers: in progress, queued and spare
  // An incomplete frame is given up when none of its datagrams has come for this long.
  std::chrono::nanoseconds frameTimeout = std::chrono::seconds(1);
  std::size_t batchDatagrams = 64;  // most datagrams one Predict covers

  std::size_t FrameBytes() const { return payloadBytes * packetsPerFrame; }
};

/// What the observer learns of each frame that ends.
struct FrameEnd {
  std::uint64_t counter = 0;  // extended past the wire counter's wraps
  FrameStatus status = FrameStatus::Complete;
  std::uint32_t packetsReceived = 0;
};

/// A complete frame as TakeFrame hands it out, besides its pixels.
struct AssembledFrame {
  std::uint64_t counter = 0;      // the wire counter, extended past its 32-bit wraps
  std::uint32_t wireCounter = 0;  // as the header carries it
  std::uint64_t timestampNs = 0;  // TAI nanoseconds since 1970, from the header
  std::uint32_t appTag = 0;
  VrexByteOrder byteOrder = VrexByteOrder::LittleEndian;  // of the pixels as received
};

class FrameAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  /// Allocates the pool: poolFrames buffers of the frame's bytes. The geometry must be
  /// consistent (nonzero payload and packets, at least two pool frames); the receiver checks
  /// it before it builds one.
  explicit FrameAssembler(const StreamGeometry& geometry);

  /// Landing areas for the payloads of the next `count` datagrams (at most batchDatagrams), in
  /// arrival order, each payloadBytes long and distinct. Valid until the next Predict; Accept
  /// datagrams 0, 1, ... of it in that order. Reading them in takes no further call: only the
  /// areas named here are written, and TakeFrame never hands one of them out.
  std::span<std::byte* const> Predict(std::size_t count);

  /// Takes datagram `index` of the last Predict, whose first 36 bytes are `header`, whose
  /// payload the socket wrote into its landing area and whose full length on the wire was
  /// `datagramBytes`.
  void Accept(std::size_t index, std::span<const std::uint8_t> header, std::size_t datagramBytes,
              Clock::time_point now);

  /// Counts a datagram of the last prediction that came from another sender (see
  /// ClassifyDatagram) instead of Accept: nothing of it is looked at, and its landing area is
  /// as free as if nothing had been written there.
  void CountForeign(const Endpoint& source, std::size_t datagramBytes);

  /// One whole datagram, through Predict and Accept as the socket loop does it.
  void Push(std::span<const std::uint8_t> datagram, Clock::time_point now);

  /// Drops the frames in progress that have seen no datagram for the frame timeout.
  void Expire(Clock::time_point now);
  /// Drops every frame in progress (the stream has stopped); complete frames stay queued.
  void EndInProgress();
  /// Starts over for a new acquisition: drops the frames in progress and the queued ones and
  /// forgets the counters seen. Statistics are kept.
  void Reset();

  std::size_t QueuedFrames() const { return ready.size(); }
  /// Hands out the oldest complete frame by swapping its buffer with `pixels`, whose storage
  /// joins the pool (resized to the frame's bytes when it differs). False when none is queued.
  bool TakeFrame(std::vector<std::byte>& pixels, AssembledFrame& info);

  const StreamStatistics& Statistics() const { return stats; }
  void SetFrameTimeout(std::chrono::nanoseconds timeout) { geometry.frameTimeout = timeout; }
  const StreamGeometry& Geometry() const { return geometry; }
  /// Called for every frame that ends, complete or not, from inside the call that ended it.
  /// Frames of which not one datagram came are only counted.
  void SetFrameEndObserver(std::function<void(const FrameEnd&)> observer);

 private:
  enum class SlotState { Free, InProgress, Ready };

  struct Slot {
    std::vector<std::byte> pixels;
    std::vector<std::uint8_t> filled;  // per packet
    SlotState state = SlotState::Free;
    AssembledFrame info;
    std::uint32_t received = 0;
    std::uint32_t cursor = 0;  // packet after the last one placed: where the next one should go
    Clock::time_point lastSeen;
  };

  std::byte* PacketArea(Slot& slot, std::uint32_t packet) {
    return slot.pixels.data() + std::size_t{packet} * geometry.payloadBytes;
  }
  Slot* FindInProgress(std::uint32_t wireCounter);
  // The frame a datagram of a not yet known counter starts, or nullptr when it is stale.
  Slot* StartFrame(const VrexPacketHeader& header, Clock::time_point now);
  std::size_t TakeSlotForNewFrame();
  void MoveFromLanding(std::size_t index, std::byte* destination);
  void Complete(std::size_t slotIndex);
  void End(std::size_t slotIndex, FrameStatus status);
  void DropOldestQueued();
  void Notify(const FrameEnd& end) const;
  // True when this datagram, far behind the newest frame, follows one of the same or the
  // previous frame; otherwise it is remembered as the candidate.
  bool ConfirmsRestart(std::uint32_t wireCounter);

  StreamGeometry geometry;
  std::vector<Slot> slots;
  std::vector<std::size_t> inProgress;  // oldest counter first
  std::deque<std::size_t> ready;        // oldest first
  std::vector<std::size_t> freeSlots;
  std::size_t maxInProgress;

  bool counterSeen = false;
  // Wire counter of the last datagram that came far behind the newest frame, until a datagram
  // starts a frame.
  std::optional<std::uint32_t> restartCandidate;
  // Newest counter that started a frame; later datagrams are placed relative to it.
  std::uint32_t newestWire = 0;
  std::uint64_t newestCounter = 0;

  // The last prediction.
  std::vector<std::byte*> landings;
  std::vector<std::size_t> plannedSlots;  // free slots predicted for the next new frames
  std::size_t predicted = 0;
  std::vector<std::byte> scratch;   // landing areas of datagrams that match no free slot
  std::vector<std::byte> exchange;  // one payload, for swapping two landing areas

  StreamStatistics stats;
  std::function<void(const FrameEnd&)> observer;
};

/// Converts the samples of `pixels` from `order` to the host's byte order, in place. Samples are
/// `sampleBytes` long (1 leaves them as they are); a trailing partial sample is left alone.
void ToHostByteOrder(std::span<std::byte> pixels, std::size_t sampleBytes, VrexByteOrder order);

}  // namespace zembo::receiver
