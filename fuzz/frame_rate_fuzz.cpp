// The exposure time read from the camera's "fps" reply.
//
// Input: the reply text. The expected rate is found here by a plain scan: the first
// "Frames per second:" that is followed by blanks, digits, a point and digits gives the rate.
// Without one the exposure is "0.000000"; with one it is 1 / rate written with six decimals.

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzzInput.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace {

using zembo::fuzz::Printable;

constexpr std::string_view kLabel = "Frames per second:";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// White space as the pattern's \s knows it in the classic locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<std::string_view> RateText(std::string_view reply) {
  for (std::size_t at = reply.find(kLabel); at != std::string_view::npos;
       at = reply.find(kLabel, at + 1)) {
    std::size_t i = at + kLabel.size();
    while (i < reply.size() && IsBlank(reply[i])) {
      ++i;
    }
    const std::size_t begin = i;
    while (i < reply.size() && IsDigit(reply[i])) {
      ++i;
    }
    if (i == begin || i >= reply.size() || reply[i] != '.') {
      continue;
    }
    const std::size_t fraction = ++i;
    while (i < reply.size() && IsDigit(reply[i])) {
      ++i;
    }
    if (i > fraction) {
      return reply.substr(begin, i - begin);
    }
  }
  return std::nullopt;
}

// "%f" text of a finite, not negative number: digits, a point, six digits.
bool IsSixDecimals(const std::string& text) {
  const std::size_t point = text.find('.');
  if (point == std::string::npos || point == 0 || text.size() - point != 7) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != point && !IsDigit(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = zembo::fuzz::AsText(data, size);
  const std::string exposure = kivex::zembo::ExposureFromFrameRateReply(reply);
  const auto rate = RateText(reply);
  if (!rate) {
    FUZZ_CHECK(exposure == "0.000000", Printable(reply) + " -> " + exposure);
    return 0;
  }
  const double expected = 1.0 / std::strtod(std::string(*rate).c_str(), nullptr);
  if (std::isinf(expected)) {
    // A rate of zero (or one too small for a double) has no finite exposure; "%f" writes the
    // infinite one as "inf".
    FUZZ_CHECK(exposure == "inf", Printable(reply) + " -> " + exposure);
    return 0;
  }
  FUZZ_CHECK(IsSixDecimals(exposure), Printable(reply) + " -> " + exposure);
  // Six decimals: the text is the exact reciprocal rounded to the nearest millionth.
  const double written = std::strtod(exposure.c_str(), nullptr);
  FUZZ_CHECK(std::fabs(written - expected) <= 0.5e-6 * (1.0 + 1e-9) + expected * 1e-15,
             Printable(reply) + " -> " + exposure);
  return 0;
}
