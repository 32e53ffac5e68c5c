#pragma once
// Sends a stream's datagrams through a connected UDP socket in batches: many datagrams per
// sendmmsg call and, where the kernel allows it, runs of full-length datagrams as one
// UDP_SEGMENT send. The receiver sees the same datagrams either way.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::sim {

/// The most bytes of one IPv4 UDP datagram: 65535 less the IP and UDP headers.
inline constexpr std::size_t kMaxUdpPayload = 65507;

struct SendCounts {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
};

class UdpBatchSender {
 public:
  using Header = std::array<std::uint8_t, kivex::zembo::kVrexHeaderSize>;

  /// `socket` is connected; no datagram is longer than `datagramBytes`. With
  /// `segmentationOffload` the kernel is asked to cut runs of datagrams itself. A raised
  /// `stop` ends a send early; it must outlive the sender.
  UdpBatchSender(io::UniqueFd socket, std::size_t datagramBytes, bool segmentationOffload,
                 const std::atomic<bool>& stop);

  /// Datagrams per send: 1 without segmentation offload.
  std::size_t Segments() const { return segments; }

  /// Queues a datagram of `length` bytes: `header` (copied), then as much of `pixels` as fits
  /// (not copied: it must stay until the batch is sent), then zeros. Sends the batch when it is
  /// full; false when a stop came first.
  bool Queue(const Header& header, std::span<const std::byte> pixels, std::uint32_t length);
  /// Sends what is queued; false when a stop came first.
  bool Flush();
  /// What was sent since the last call.
  SendCounts TakeCounts();

 private:
  struct Slot {
    std::size_t firstIov = 0;
    std::size_t iovCount = 0;
    std::uint32_t length = 0;
  };

  void EnableSegmentation();
  void AddIov(const void* base, std::size_t length);
  // Packs the slots from `fromSlot` on into messages numbered from `firstMessage`; returns the
  // number of messages then in the batch.
  std::size_t GroupMessages(std::size_t fromSlot, std::size_t firstMessage);
  bool SegmentationRefused(int error, std::size_t message) const;
  void StopSegmenting(int error);
  void CountSent(std::size_t firstMessage, std::size_t messages);
  void Clear();

  io::UniqueFd fd;
  std::size_t fullLength;
  const std::atomic<bool>* stopFlag;
  std::size_t segments = 1;
  std::vector<std::byte> zeros;  // payload bytes past the frame's end
  std::vector<Header> headers;
  std::vector<iovec> iovs;
  std::vector<Slot> slots;
  std::vector<mmsghdr> messages;
  // First slot and number of slots of each message.
  std::vector<std::size_t> messageFirst;
  std::vector<std::size_t> messageSlots;
  std::size_t slotsUsed = 0;
  std::size_t iovsUsed = 0;
  SendCounts counts;
};

}  // namespace zembo::sim
