// Host texts a caller gives: the dotted-quad test of the device address and the conversion of
// the stream's address properties to a register value.
//
// Input: the text. The conversion may refuse it only with the framework exception or the
// standard conversion errors; anything else escapes and crashes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzzInput.h"
#include "hvl/tcr/common/exception.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace {

using zembo::fuzz::Printable;

// The parts between dots, when there are four of one to three digits each.
std::vector<std::string_view> DottedQuadParts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) {
      return {};
    }
    for (const char c : part) {
      if (c < '0' || c > '9') {
        return {};
      }
    }
    parts.push_back(part);
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return parts.size() == 4 ? parts : std::vector<std::string_view>{};
}

kivex::zembo::ComAdptZembo& Adapter() {
  static kivex::zembo::ComAdptZembo adapter;
  return adapter;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  Adapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(zembo::fuzz::AsText(data, size));
  const auto parts = DottedQuadParts(text);
  FUZZ_CHECK(kivex::zembo::IsDottedQuadForm(text) == !parts.empty(), Printable(text));

  std::uint32_t expected = 0;
  bool bytes = !parts.empty();
  for (const auto part : parts) {
    const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(std::string(part)));
    bytes = bytes && number <= 255;
    expected = (expected << 8) | (number & 0xFF);
  }

  std::uint32_t address = 0;
  try {
    address = Adapter().IpToUint32(text);
  } catch (const hvl::tcr::common::Exception&) {
    // Beyond four parts, or a part outside a byte: a dotted quad of bytes is never refused.
    FUZZ_CHECK(!bytes, Printable(text));
    return 0;
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(parts.empty(), Printable(text));
    return 0;
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(parts.empty(), Printable(text));
    return 0;
  }
  FUZZ_CHECK(parts.empty() || bytes, Printable(text) + " was not refused");
  if (bytes) {
    FUZZ_CHECK(address == expected, Printable(text) + " -> " + std::to_string(address));
  }
  // What is taken has at most four parts: a fifth would overwrite the first.
  std::size_t dots = 0;
  for (const char c : text) {
    dots += c == '.' ? 1 : 0;
  }
  FUZZ_CHECK(dots <= 3, Printable(text) + " -> " + std::to_string(address));
  return 0;
}
