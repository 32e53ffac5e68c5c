// The header of a stream datagram from the box.
//
// Input: the datagram. A header that decodes encodes back to the same 36 bytes; one that does
// not was short, or its magic, version or byte-order flag was unknown. The payload it announces
// lies inside the datagram or is refused.

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "fuzzInput.h"
#include "kivex/zembo/wire/streamHeader.h"

namespace {

namespace hc = hvl::tcr::common;

std::string Hex(std::span<const std::uint8_t> bytes) {
  return zembo::fuzz::Printable(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 64);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto header = kivex::zembo::DecodeVrexHeader(datagram);
  if (!header) {
    const bool known = size >= kivex::zembo::kVrexHeaderSize && data[0] == 0x5A &&
                       data[1] == 0x56 && data[2] == 0x52 && data[3] == 0x58 &&
                       data[kivex::zembo::kVrexVersionOffset] == kivex::zembo::kVrexVersion &&
                       data[kivex::zembo::kVrexByteOrderOffset] <= 1;
    FUZZ_CHECK(!known, Hex(datagram));
    return 0;
  }
  FUZZ_CHECK(size >= kivex::zembo::kVrexHeaderSize, Hex(datagram));

  // Every header byte is a field, the fixed ones included: the round trip is exact.
  std::array<std::uint8_t, kivex::zembo::kVrexHeaderSize> encoded{};
  kivex::zembo::EncodeVrexHeader(*header, encoded);
  FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), datagram.begin()), Hex(datagram));
  FUZZ_CHECK(kivex::zembo::DecodeVrexHeader(encoded) == header, Hex(datagram));

  // Stamping another packet index changes that field and no other.
  const std::uint32_t index = ~header->packetIndex;
  kivex::zembo::SetVrexPacketIndex(encoded, index);
  auto stamped = *header;
  stamped.packetIndex = index;
  FUZZ_CHECK(kivex::zembo::DecodeVrexHeader(encoded) == stamped, Hex(datagram));

  const auto payload = kivex::zembo::VrexPayload(*header, datagram);
  const bool whole = size >= kivex::zembo::kVrexHeaderSize + header->payloadLength;
  FUZZ_CHECK(payload.has_value() == whole, Hex(datagram));
  if (payload) {
    FUZZ_CHECK(payload->size() == header->payloadLength, Hex(datagram));
    FUZZ_CHECK(payload->data() == data + kivex::zembo::kVrexHeaderSize, Hex(datagram));
  }
  return 0;
}
