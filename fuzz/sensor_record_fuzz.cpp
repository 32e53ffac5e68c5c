// The sensor server's record: temperature and humidity found after the "Chip Name: sht4x"
// header.
//
// Input: the record as the server sent it. The values found must be the
// ones a plain scan finds: after the end of the first header, the first label whose value
// (digits and points, for the temperature after an optional sign; blanks around it) is followed
// by its unit.

#include <map>
#include <optional>
#include <string>

#include "fuzzInput.h"
#include "kivex/zembo/comAdptZemboSensor.h"

namespace {

using zembo::fuzz::Printable;

constexpr std::string_view kHeader = "Chip Name: sht4x";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsValueChar(char c) {
  return (c >= '0' && c <= '9') || c == '.';
}

bool IsSign(char c) {
  return c == '+' || c == '-';
}

std::optional<std::string_view> Expected(std::string_view record, std::string_view label,
                                         std::string_view unit, bool signedValue) {
  const std::size_t header = record.find(kHeader);
  if (header == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t at = record.find(label, header + kHeader.size()); at != std::string_view::npos;
       at = record.find(label, at + 1)) {
    std::size_t i = at + label.size();
    while (i < record.size() && IsBlank(record[i])) {
      ++i;
    }
    const std::size_t begin = i;
    if (signedValue && i < record.size() && IsSign(record[i])) {
      ++i;
    }
    const std::size_t digits = i;
    while (i < record.size() && IsValueChar(record[i])) {
      ++i;
    }
    const std::size_t end = i;
    while (i < record.size() && IsBlank(record[i])) {
      ++i;
    }
    if (end > digits && record.substr(i, unit.size()) == unit) {
      return record.substr(begin, end - begin);
    }
  }
  return std::nullopt;
}

void CheckKey(const std::map<std::string, std::string>& values, std::string_view record,
              const std::string& key, std::string_view label, std::string_view unit,
              bool signedValue) {
  const auto found = values.find(key);
  const auto expected = Expected(record, label, unit, signedValue);
  const std::string context = key + " in " + Printable(record);
  FUZZ_CHECK((found != values.end()) == expected.has_value(), context);
  if (found == values.end()) {
    return;
  }
  const std::string& value = found->second;
  FUZZ_CHECK(!value.empty(), context);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool sign = signedValue && i == 0 && IsSign(value[i]);
    FUZZ_CHECK(sign || IsValueChar(value[i]), context + " -> " + Printable(value));
  }
  FUZZ_CHECK(record.find(value) != std::string_view::npos, context);
  FUZZ_CHECK(value == *expected, context + " -> " + Printable(value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string record(zembo::fuzz::AsText(data, size));
  const auto values = kivex::zembo::ComAdptZemboSensor::ExtractData(record);
  FUZZ_CHECK(values.size() <= 2, Printable(record));
  CheckKey(values, record, "main_board_temperature", "temp1:",
           "\xC2\xB0"
           "C",
           true);
  CheckKey(values, record, "humidity", "humidity1:", "%RH", false);
  return 0;
}
