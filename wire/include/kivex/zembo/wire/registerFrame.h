#pragma once
// Register write frame of the box's configuration port: five 32-bit big-endian words,
// 0x00000001, address, 0x00000001, 0x00000001, value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivex::zembo {

inline constexpr std::size_t kRegisterFrameSize = 20;
inline constexpr std::uint32_t kRegisterFrameMarker = 0x00000001;

/// What the box answers to each register write; the adapter takes any bytes as the answer.
inline constexpr std::string_view kRegisterAck = "ACK\n";

using RegisterFrame = std::array<std::uint8_t, kRegisterFrameSize>;

struct RegisterWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  friend bool operator==(const RegisterWrite&, const RegisterWrite&) = default;
};

/// One 32-bit word in big-endian order.
constexpr std::array<std::uint8_t, 4> EncodeWord(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

constexpr std::uint32_t DecodeWord(std::span<const std::uint8_t, 4> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

/// The frame that writes `value` to the register at `address` (unit base + index).
constexpr RegisterFrame EncodeRegisterWrite(std::uint32_t address, std::uint32_t value) {
  RegisterFrame frame{};
  const std::uint32_t words[5] = {kRegisterFrameMarker, address, kRegisterFrameMarker,
                                  kRegisterFrameMarker, value};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto bytes = EncodeWord(words[i]);
    for (std::size_t b = 0; b < 4; ++b) {
      frame[i * 4 + b] = bytes[b];
    }
  }
  return frame;
}

/// The write a frame carries; nullopt when its marker words are wrong.
constexpr std::optional<RegisterWrite> DecodeRegisterWrite(
    std::span<const std::uint8_t, kRegisterFrameSize> frame) {
  auto word = [&](std::size_t i) { return DecodeWord(frame.subspan(i * 4).first<4>()); };
  if (word(0) != kRegisterFrameMarker || word(2) != kRegisterFrameMarker ||
      word(3) != kRegisterFrameMarker) {
    return std::nullopt;
  }
  return RegisterWrite{word(1), word(4)};
}

}  // namespace kivex::zembo
