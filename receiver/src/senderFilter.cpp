/*
 * Decides whether a datagram belongs to the expected stream by its source address, port and
 * application tag, where a zero address or port, or no tag, accepts any value. It also parses
 * dotted IPv4 text and renders an expected sender for log lines.
 */
#include "zembo/receiver/senderFilter.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "kivex/zembo/wire/streamHeader.h"

namespace zembo::receiver {

namespace {

using kivex::zembo::kVrexAppTagOffset;
using kivex::zembo::kVrexHeaderSize;
using kivex::zembo::kVrexMagic;
using kivex::zembo::kVrexMagicOffset;
using kivex::zembo::vrex_detail::GetBigEndian;

}  // namespace

DatagramOrigin ClassifyDatagram(const ExpectedSender& expected, const Endpoint& source,
                                std::span<const std::uint8_t> header) {
  if (expected.address != 0 && source.address != expected.address) {
    return DatagramOrigin::Foreign;
  }
  if (expected.port != 0 && source.port != expected.port) {
    return DatagramOrigin::Foreign;
  }
  // The tag is compared only when the header is complete and carries the magic, so a short or
  // malformed datagram passes as ours and is left to the assembler's checks.
  if (expected.appTag && header.size() >= kVrexHeaderSize &&
      GetBigEndian<std::uint32_t>(header, kVrexMagicOffset) == kVrexMagic &&
      GetBigEndian<std::uint32_t>(header, kVrexAppTagOffset) != *expected.appTag) {
    return DatagramOrigin::Foreign;
  }
  return DatagramOrigin::Ours;
}

std::optional<std::uint32_t> ParseIpv4(const std::string& text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    return std::nullopt;
  }
  // Host byte order, as ClassifyDatagram compares addresses.
  return ntohl(parsed.s_addr);
}

std::string ExpectedSenderText(const ExpectedSender& expected) {
  return fmt::format("{}:{}, {}", expected.address == 0 ? "any" : AddressText(expected.address),
                     expected.port == 0 ? "any" : std::to_string(expected.port),
                     expected.appTag ? fmt::format("tag {}", *expected.appTag) : "any tag");
}

}  // namespace zembo::receiver
