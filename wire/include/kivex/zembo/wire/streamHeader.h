#pragma once
// Header of the box's stream datagrams. Each UDP datagram carries this 36-byte header followed by
// the payload (a run of pixel samples of one frame). All header fields are big-endian, whatever
// the byte order of the pixels. Shared by the box simulator and the stream receiver.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kivex::zembo {

inline constexpr std::size_t kVrexHeaderSize = 36;
/// Bytes every stream packet adds to its payload on the wire: Ethernet (14), IPv4 (20), UDP (8)
/// and the stream header.
inline constexpr std::size_t kVrexOverhead = 14 + 20 + 8 + kVrexHeaderSize;
inline constexpr std::uint32_t kVrexMagic = 0x5A565258;  // "ZVRX"
inline constexpr std::uint8_t kVrexVersion = 1;

// Where each field starts in the header.
inline constexpr std::size_t kVrexMagicOffset = 0;             // 4 bytes
inline constexpr std::size_t kVrexVersionOffset = 4;           // 1 byte
inline constexpr std::size_t kVrexByteOrderOffset = 5;         // 1 byte
inline constexpr std::size_t kVrexPayloadLengthOffset = 6;     // 2 bytes
inline constexpr std::size_t kVrexTopicIdOffset = 8;           // 4 bytes
inline constexpr std::size_t kVrexAppTagOffset = 12;           // 4 bytes
inline constexpr std::size_t kVrexFrameCounterOffset = 16;     // 4 bytes
inline constexpr std::size_t kVrexPacketIndexOffset = 20;      // 4 bytes
inline constexpr std::size_t kVrexPacketsPerFrameOffset = 24;  // 4 bytes
inline constexpr std::size_t kVrexTimestampOffset = 28;        // 8 bytes

/// Byte order of the pixel samples in the payload (the header itself is always big-endian).
enum class VrexByteOrder : std::uint8_t { LittleEndian = 0, BigEndian = 1 };

struct VrexPacketHeader {
  VrexByteOrder byteOrder = VrexByteOrder::LittleEndian;
  std::uint16_t payloadLength = 0;  // bytes of payload after the header
  std::uint32_t topicId = 0;
  std::uint32_t appTag = 0;
  std::uint32_t frameCounter = 0;  // wraps
  std::uint32_t packetIndex = 0;   // within the frame, from 0
  std::uint32_t packetsPerFrame = 0;
  std::uint64_t timestampNs = 0;  // TAI nanoseconds since 1970 of the frame's start

  friend bool operator==(const VrexPacketHeader&, const VrexPacketHeader&) = default;
};

namespace vrex_detail {

template <typename T>
constexpr void PutBigEndian(std::span<std::uint8_t, kVrexHeaderSize> out, std::size_t offset,
                            T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <typename T>
constexpr T GetBigEndian(std::span<const std::uint8_t> in, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | in[offset + i]);
  }
  return value;
}

}  // namespace vrex_detail

/// Writes `header` into the first 36 bytes of a datagram, with the magic and version.
constexpr void EncodeVrexHeader(const VrexPacketHeader& header,
                                std::span<std::uint8_t, kVrexHeaderSize> out) {
  using vrex_detail::PutBigEndian;
  PutBigEndian<std::uint32_t>(out, kVrexMagicOffset, kVrexMagic);
  out[kVrexVersionOffset] = kVrexVersion;
  out[kVrexByteOrderOffset] = static_cast<std::uint8_t>(header.byteOrder);
  PutBigEndian<std::uint16_t>(out, kVrexPayloadLengthOffset, header.payloadLength);
  PutBigEndian<std::uint32_t>(out, kVrexTopicIdOffset, header.topicId);
  PutBigEndian<std::uint32_t>(out, kVrexAppTagOffset, header.appTag);
  PutBigEndian<std::uint32_t>(out, kVrexFrameCounterOffset, header.frameCounter);
  PutBigEndian<std::uint32_t>(out, kVrexPacketIndexOffset, header.packetIndex);
  PutBigEndian<std::uint32_t>(out, kVrexPacketsPerFrameOffset, header.packetsPerFrame);
  PutBigEndian<std::uint64_t>(out, kVrexTimestampOffset, header.timestampNs);
}

/// Rewrites only the packet index of an encoded header: a sender encodes one header per frame
/// and stamps it for each of the frame's packets.
constexpr void SetVrexPacketIndex(std::span<std::uint8_t, kVrexHeaderSize> encoded,
                                  std::uint32_t packetIndex) {
  vrex_detail::PutBigEndian<std::uint32_t>(encoded, kVrexPacketIndexOffset, packetIndex);
}

/// The header at the start of `datagram`; nullopt when the datagram is shorter than a header or
/// its magic, version or byte-order flag is not one this side knows. Does not look at the
/// payload: see VrexPayload.
constexpr std::optional<VrexPacketHeader> DecodeVrexHeader(std::span<const std::uint8_t> datagram) {
  using vrex_detail::GetBigEndian;
  if (datagram.size() < kVrexHeaderSize) {
    return std::nullopt;
  }
  if (GetBigEndian<std::uint32_t>(datagram, kVrexMagicOffset) != kVrexMagic ||
      datagram[kVrexVersionOffset] != kVrexVersion ||
      datagram[kVrexByteOrderOffset] > static_cast<std::uint8_t>(VrexByteOrder::BigEndian)) {
    return std::nullopt;
  }
  VrexPacketHeader header;
  header.byteOrder = static_cast<VrexByteOrder>(datagram[kVrexByteOrderOffset]);
  header.payloadLength = GetBigEndian<std::uint16_t>(datagram, kVrexPayloadLengthOffset);
  header.topicId = GetBigEndian<std::uint32_t>(datagram, kVrexTopicIdOffset);
  header.appTag = GetBigEndian<std::uint32_t>(datagram, kVrexAppTagOffset);
  header.frameCounter = GetBigEndian<std::uint32_t>(datagram, kVrexFrameCounterOffset);
  header.packetIndex = GetBigEndian<std::uint32_t>(datagram, kVrexPacketIndexOffset);
  header.packetsPerFrame = GetBigEndian<std::uint32_t>(datagram, kVrexPacketsPerFrameOffset);
  header.timestampNs = GetBigEndian<std::uint64_t>(datagram, kVrexTimestampOffset);
  return header;
}

/// The payload that `header` announces inside `datagram`; nullopt when the datagram was cut
/// short. Bytes past the announced payload (trailing padding) are not part of it.
constexpr std::optional<std::span<const std::uint8_t>> VrexPayload(
    const VrexPacketHeader& header, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kVrexHeaderSize + header.payloadLength) {
    return std::nullopt;
  }
  return datagram.subspan(kVrexHeaderSize, header.payloadLength);
}

}  // namespace kivex::zembo
