#pragma once
// Which datagrams reaching the receiver's port are the box's stream. Anyone on the network can
// send to that port (a second box, a simulator left running, a stray tool); only the datagrams
// of the configured sender with the configured application tag are ours. Pure: the socket loop
// hands in what recvmmsg reported.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zembo::receiver {

/// An IPv4 address and UDP port, both in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// The sender whose datagrams make the stream. Each field left at its default accepts anything.
struct ExpectedSender {
  std::uint32_t address = 0;            // the box's streaming address; 0 = any
  std::uint16_t port = 0;               // the box's source port; 0 = any
  std::optional<std::uint32_t> appTag;  // the tag every stream header carries; nullopt = any
  friend bool operator==(const ExpectedSender&, const ExpectedSender&) = default;
};

enum class DatagramOrigin {
  Ours,     // handed to the frame assembler, which may still find it broken
  Foreign,  // another sender, or our sender with another application tag: only counted
};

/// Whether a datagram from `source`, whose first bytes are `header`, belongs to the stream. The
/// tag is compared only when `header` holds a whole stream header with the right magic: a
/// broken datagram of our sender is ours, and the assembler counts it by what is wrong with it.
DatagramOrigin ClassifyDatagram(const ExpectedSender& expected, const Endpoint& source,
                                std::span<const std::uint8_t> header);

/// A dotted IPv4 address in host byte order; nullopt when `text` is not one.
std::optional<std::uint32_t> ParseIpv4(const std::string& text);
/// "a.b.c.d".
inline std::string AddressText(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}
/// "a.b.c.d:port".
inline std::string EndpointText(const Endpoint& endpoint) {
  return AddressText(endpoint.address) + ':' + std::to_string(endpoint.port);
}
/// What `expected` accepts, for messages: "127.0.0.1:any, tag 7", "any:20001, any tag".
std::string ExpectedSenderText(const ExpectedSender& expected);

}  // namespace zembo::receiver
