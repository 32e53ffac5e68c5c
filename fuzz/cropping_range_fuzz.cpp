// The cropping range of a "croppingcolumns" or "croppingrows" value a caller writes.
//
// Input: the value text. The expected range is found by a plain scan: the first run of digits
// that a '-' and another digit follow. {0, 0} without one; std::out_of_range, and nothing else,
// when one of its two numbers is beyond the int range.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "fuzzInput.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace {

using zembo::fuzz::Printable;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number a digit run spells, or nullopt beyond the int range.
std::optional<std::int32_t> Number(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::int32_t>(value);
}

struct Expectation {
  std::pair<std::int32_t, std::int32_t> range{0, 0};
  bool outOfRange = false;
};

Expectation Expected(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    if (!IsDigit(value[i])) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    while (i < value.size() && IsDigit(value[i])) {
      ++i;
    }
    if (i + 1 < value.size() && value[i] == '-' && IsDigit(value[i + 1])) {
      const std::size_t second = i + 1;
      std::size_t end = second;
      while (end < value.size() && IsDigit(value[end])) {
        ++end;
      }
      const auto a = Number(value.substr(first, i - first));
      const auto b = Number(value.substr(second, end - second));
      if (!a || !b) {
        return {{0, 0}, true};
      }
      return {{*a, *b}, false};
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = zembo::fuzz::AsText(data, size);
  const Expectation expected = Expected(value);
  std::pair<std::int32_t, std::int32_t> range;
  try {
    range = kivex::zembo::ParseCroppingRange(value);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(expected.outOfRange, Printable(value));
    return 0;
  }
  FUZZ_CHECK(!expected.outOfRange, Printable(value) + " was not refused");
  FUZZ_CHECK(range == expected.range, Printable(value) + " -> " + std::to_string(range.first) +
                                          "-" + std::to_string(range.second));
  FUZZ_CHECK(range.first >= 0 && range.second >= 0, Printable(value));
  return 0;
}
