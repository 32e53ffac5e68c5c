#include "kivex/zembo/wire/numberText.h"

#include <charconv>
#include <cmath>

namespace kivex::zembo {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The text without one leading '+', which from_chars does not take; a '+' or '-' after it
// would make a second sign, so it is left for the check below to refuse.
std::string_view WithoutPlus(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      return {};
    }
  }
  return text;
}

// from_chars also reads "inf", "nan" and "infinity": a person's decimal number starts with a
// digit or a decimal point after its sign.
bool StartsDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
  }
  return !text.empty() && (IsDigit(text.front()) || text.front() == '.');
}

}  // namespace

std::optional<double> ParseDecimalNumber(std::string_view text) {
  text = WithoutPlus(text);
  if (!StartsDecimal(text)) {
    return std::nullopt;
  }
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (error != std::errc{} || next != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  text = WithoutPlus(text);
  if (text.empty()) {
    return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value, 10);
  if (error != std::errc{} || next != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kivex::zembo
