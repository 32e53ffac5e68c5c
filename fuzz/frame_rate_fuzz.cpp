// The exposure time read from the camera's "fps" reply.
//
// Input: the reply text. The expected rate is found here by a plain scan: the first
// "Frames per second:" followed by blanks gives the text up to the next blank. When that text is
// digits with at most one point and an optional exponent, and its reciprocal is finite and at
// least a microsecond, the exposure is 1 / rate written with six decimals; otherwise it is unknown.

#include <charconv>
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

// The blanks the reply rule skips around the rate.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::optional<std::string_view> RateText(std::string_view reply) {
  const std::size_t at = reply.find(kLabel);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t i = at + kLabel.size();
  while (i < reply.size() && IsBlank(reply[i])) {
    ++i;
  }
  const std::size_t begin = i;
  while (i < reply.size() && !IsBlank(reply[i])) {
    ++i;
  }
  if (i == begin) {
    return std::nullopt;
  }
  return reply.substr(begin, i - begin);
}

// Digits, at most one point, at least one digit, then an optional e, sign and digits.
bool IsPlainDecimal(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size() && (IsDigit(text[i]) || (text[i] == '.' && !point)); ++i) {
    point = point || text[i] == '.';
    digits += IsDigit(text[i]) ? 1 : 0;
  }
  if (digits == 0) {
    return false;
  }
  if (i == text.size()) {
    return true;
  }
  if (text[i] != 'e' && text[i] != 'E') {
    return false;
  }
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  const std::size_t exponent = i;
  while (i < text.size() && IsDigit(text[i])) {
    ++i;
  }
  return i > exponent && i == text.size();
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
  const std::optional<std::string> found = kivex::zembo::ExposureFromFrameRateReply(reply);
  const auto rate = RateText(reply);
  std::optional<double> expected;
  if (rate && IsPlainDecimal(*rate)) {
    double value = 0.0;
    const char* end = rate->data() + rate->size();
    const auto result = std::from_chars(rate->data(), end, value);
    if (result.ec == std::errc{} && result.ptr == end && std::isfinite(1.0 / value) &&
        1.0 / value >= 1e-6) {
      expected = 1.0 / value;
    }
  }
  FUZZ_CHECK(found.has_value() == expected.has_value(),
             Printable(reply) + " -> " + found.value_or("unknown"));
  if (!found) {
    return 0;
  }
  const std::string& exposure = *found;
  FUZZ_CHECK(IsSixDecimals(exposure), Printable(reply) + " -> " + exposure);
  // Six decimals: the text is the exact reciprocal rounded to the nearest millionth.
  const double written = std::strtod(exposure.c_str(), nullptr);
  FUZZ_CHECK(std::fabs(written - *expected) <= 0.5e-6 * (1.0 + 1e-9) + *expected * 1e-15,
             Printable(reply) + " -> " + exposure);
  return 0;
}
