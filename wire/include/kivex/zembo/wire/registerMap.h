#pragma once
// The box's register map: unit bases and the index of every register the adapter writes and the
// simulator honours. An address is a unit base plus an index.

#include <cstddef>
#include <cstdint>

namespace kivex::zembo {

inline constexpr std::uint32_t kStreamControlBase = 0x0000;
inline constexpr std::uint32_t kStreamingUnitBase = 0x3000;
inline constexpr std::uint32_t kTimingUnitBase = 0x4000;

/// Stream control: 1 = disabled, 0 = running.
inline constexpr std::uint16_t kStreamDisableIndex = 0x000C;

/// Indices within the streaming unit.
namespace streaming {
inline constexpr std::uint16_t kTopicId = 0x00;
inline constexpr std::uint16_t kAppTag = 0x02;
inline constexpr std::uint16_t kLeadingPadding = 0x04;
inline constexpr std::uint16_t kTrailingPadding = 0x05;
inline constexpr std::uint16_t kEndianness = 0x06;  // nonzero = big-endian pixels
inline constexpr std::uint16_t kPdusPerPacket = 0x09;
inline constexpr std::uint16_t kPacketsPerFrame = 0x0A;
inline constexpr std::uint16_t kLocalAddress = 0x12;
inline constexpr std::uint16_t kNetMask = 0x13;
inline constexpr std::uint16_t kGateway = 0x14;
inline constexpr std::uint16_t kDestAddress = 0x15;
inline constexpr std::uint16_t kSourcePort = 0x16;
inline constexpr std::uint16_t kDestPort = 0x17;
inline constexpr std::uint16_t kTtl = 0x18;
}  // namespace streaming

/// Indices within the timing unit. 64-bit values take two registers, low half first; times
/// are whole seconds and fractions in units of 2^-16 ns.
namespace timing {
inline constexpr std::uint16_t kStartFraction = 0x04;
inline constexpr std::uint16_t kStartSeconds = 0x06;
inline constexpr std::uint16_t kPeriodFraction = 0x08;
inline constexpr std::uint16_t kPeriodSeconds = 0x0A;
inline constexpr std::uint16_t kEnable = 0x0C;  // nonzero = enabled
/// Registers one timing unit pass writes: 0x04 .. 0x0C.
inline constexpr std::size_t kWriteCount = kEnable - kStartFraction + 1;
}  // namespace timing

/// Full addresses, for whoever reads the register file as a whole.
namespace reg {
inline constexpr std::uint32_t kStreamDisable = kStreamControlBase + kStreamDisableIndex;
inline constexpr std::uint32_t kTopicId = kStreamingUnitBase + streaming::kTopicId;
inline constexpr std::uint32_t kAppTag = kStreamingUnitBase + streaming::kAppTag;
inline constexpr std::uint32_t kEndianness = kStreamingUnitBase + streaming::kEndianness;
inline constexpr std::uint32_t kPdusPerPacket = kStreamingUnitBase + streaming::kPdusPerPacket;
inline constexpr std::uint32_t kPacketsPerFrame = kStreamingUnitBase + streaming::kPacketsPerFrame;
inline constexpr std::uint32_t kDestAddress = kStreamingUnitBase + streaming::kDestAddress;
inline constexpr std::uint32_t kSourcePort = kStreamingUnitBase + streaming::kSourcePort;
inline constexpr std::uint32_t kDestPort = kStreamingUnitBase + streaming::kDestPort;
inline constexpr std::uint32_t kTtl = kStreamingUnitBase + streaming::kTtl;
inline constexpr std::uint32_t kStartFraction = kTimingUnitBase + timing::kStartFraction;
inline constexpr std::uint32_t kStartSeconds = kTimingUnitBase + timing::kStartSeconds;
inline constexpr std::uint32_t kPeriodFraction = kTimingUnitBase + timing::kPeriodFraction;
inline constexpr std::uint32_t kPeriodSeconds = kTimingUnitBase + timing::kPeriodSeconds;
inline constexpr std::uint32_t kTimingEnable = kTimingUnitBase + timing::kEnable;
}  // namespace reg

}  // namespace kivex::zembo
