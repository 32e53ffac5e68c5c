#include "udpBatchSender.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log.h"

namespace zembo::sim {

namespace {

using kivex::zembo::kVrexHeaderSize;

// The kernel refuses UDP_SEGMENT sends of more segments than this (UDP_MAX_SEGMENTS).
constexpr std::size_t kMaxSegments = 64;
// Datagrams prepared per sendmmsg round: one 640 x 512 frame of 8 KiB packets fits in one.
constexpr std::size_t kBatchDatagrams = 256;
// A datagram takes a header, a window of the frame and zeros past the frame's end.
constexpr std::size_t kIovsPerDatagram = 3;

bool MeansNoSegmentation(int error) {
  return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

UdpBatchSender::UdpBatchSender(io::UniqueFd socket, std::size_t datagramBytes,
                               bool segmentationOffload, const std::atomic<bool>& stop)
    : fd(std::move(socket)),
      fullLength(datagramBytes),
      stopFlag(&stop),
      zeros(datagramBytes > kVrexHeaderSize ? datagramBytes - kVrexHeaderSize : 0),
      headers(kBatchDatagrams),
      iovs(kBatchDatagrams * kIovsPerDatagram),
      slots(kBatchDatagrams),
      messages(kBatchDatagrams),
      messageFirst(kBatchDatagrams),
      messageSlots(kBatchDatagrams) {
  if (segmentationOffload) {
    EnableSegmentation();
  }
}

void UdpBatchSender::EnableSegmentation() {
  const std::size_t most = fullLength > 0 ? std::min(kMaxSegments, kMaxUdpPayload / fullLength) : 0;
  if (most <= 1) {
    return;
  }
  const int segmentSize = static_cast<int>(fullLength);
  if (::setsockopt(fd.get(), SOL_UDP, UDP_SEGMENT, &segmentSize, sizeof segmentSize) == 0) {
    segments = most;
  } else {
    LogDebug(Log().stream, "no UDP segmentation offload ({}); one send per datagram",
             std::strerror(errno));
  }
}

bool UdpBatchSender::Queue(const Header& header, std::span<const std::byte> pixels,
                           std::uint32_t length) {
  const std::size_t index = slotsUsed++;
  headers[index] = header;
  Slot& slot = slots[index];
  slot.firstIov = iovsUsed;
  slot.length = length;
  // The payload is a window of the frame, zeros past its end: no pixel is copied.
  std::size_t remaining = length;
  const std::size_t headerPart = std::min(remaining, kVrexHeaderSize);
  if (headerPart > 0) {
    AddIov(headers[index].data(), headerPart);
    remaining -= headerPart;
  }
  const std::size_t pixelPart = std::min(remaining, pixels.size());
  if (pixelPart > 0) {
    AddIov(pixels.data(), pixelPart);
    remaining -= pixelPart;
  }
  if (remaining > 0) {
    AddIov(zeros.data(), remaining);
  }
  slot.iovCount = iovsUsed - slot.firstIov;
  return slotsUsed < kBatchDatagrams || Flush();
}

void UdpBatchSender::AddIov(const void* base, std::size_t length) {
  // sendmmsg only reads through these; iovec has no const flavour.
  iovs[iovsUsed++] = iovec{const_cast<void*>(base), length};
}

std::size_t UdpBatchSender::GroupMessages(std::size_t fromSlot, std::size_t firstMessage) {
  // A segmented send cuts its bytes into datagrams of the segment size; only the last may be
  // shorter. So a message grows while its datagrams are full-length, and a short one ends it.
  std::size_t message = firstMessage;
  std::size_t slot = fromSlot;
  while (slot < slotsUsed) {
    const std::size_t first = slot++;
    while (slot < slotsUsed && slot - first < segments && slots[slot - 1].length == fullLength &&
           slots[slot].length > 0) {
      ++slot;
    }
    std::size_t iovCount = 0;
    for (std::size_t s = first; s < slot; ++s) {
      iovCount += slots[s].iovCount;
    }
    messages[message] = mmsghdr{};
    messages[message].msg_hdr.msg_iov = &iovs[slots[first].firstIov];
    messages[message].msg_hdr.msg_iovlen = iovCount;
    messageFirst[message] = first;
    messageSlots[message] = slot - first;
    ++message;
  }
  return message;
}

bool UdpBatchSender::Flush() {
  std::size_t total = GroupMessages(0, 0);
  std::size_t sent = 0;
  bool retried = false;
  while (sent < total) {
    if (stopFlag->load(std::memory_order_relaxed)) {
      Clear();
      return false;
    }
    const int result =
        ::sendmmsg(fd.get(), &messages[sent], static_cast<unsigned>(total - sent), 0);
    if (result >= 0) {
      CountSent(sent, static_cast<std::size_t>(result));
      sent += static_cast<std::size_t>(result);
      retried = false;
      continue;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (SegmentationRefused(error, sent)) {
      StopSegmenting(error);
      total = GroupMessages(messageFirst[sent], sent);
      continue;
    }
    // A connected UDP socket reports an earlier datagram's ICMP error (ECONNREFUSED when
    // nobody listens) on the next send: count it and try that message once more.
    ++counts.errors;
    if (error != EAGAIN && !retried) {
      retried = true;
      continue;
    }
    LogDebug(Log().stream, "stream send failed: {}", std::strerror(error));
    retried = false;
    ++sent;
  }
  Clear();
  return true;
}

bool UdpBatchSender::SegmentationRefused(int error, std::size_t message) const {
  return segments > 1 && messageSlots[message] > 1 && MeansNoSegmentation(error);
}

void UdpBatchSender::StopSegmenting(int error) {
  // The route cannot segment (no checksum offload, say): one datagram per send from here on.
  LogInfo(Log().stream, "UDP segmentation offload refused ({}); one send per datagram",
          std::strerror(error));
  const int off = 0;
  ::setsockopt(fd.get(), SOL_UDP, UDP_SEGMENT, &off, sizeof off);
  segments = 1;
}

void UdpBatchSender::CountSent(std::size_t firstMessage, std::size_t count) {
  for (std::size_t m = firstMessage; m < firstMessage + count; ++m) {
    counts.packets += messageSlots[m];
    counts.bytes += messages[m].msg_len;
  }
}

void UdpBatchSender::Clear() {
  slotsUsed = 0;
  iovsUsed = 0;
}

SendCounts UdpBatchSender::TakeCounts() {
  return std::exchange(counts, SendCounts{});
}

}  // namespace zembo::sim
