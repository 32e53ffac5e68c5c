#include "kivex/zembo/wire/sensorRecord.h"

#include <fmt/format.h>

#include <boost/regex.hpp>

#include "textMatch.h"

namespace kivex::zembo {

namespace {

// The degree sign is matched as its two UTF-8 bytes; a Latin-1 B0 alone must not match.
constexpr const char* kDegreeSign = "\xC2\xB0";

const boost::regex& TemperaturePattern() {
  static const boost::regex pattern(
      std::string(R"(Chip Name: sht4x[\s\S]*?temp1:\s*([+-]?[\d.]+)\s*)") + kDegreeSign + "C",
      boost::regex::ECMAScript);
  return pattern;
}

const boost::regex& HumidityPattern() {
  static const boost::regex pattern(R"(Chip Name: sht4x[\s\S]*?humidity1:\s*([\d.]+)\s*%RH)",
                                    boost::regex::ECMAScript);
  return pattern;
}

}  // namespace

std::string FormatSensorRecord(std::string_view temperature, std::string_view humidity) {
  return fmt::format(
      "sht4x-i2c-1-44\n"
      "Adapter: i2c adapter\n"
      "Chip Name: sht4x\n"
      "temp1:        {} {}C\n"
      "humidity1:    {} %RH\n",
      temperature, kDegreeSign, humidity);
}

std::map<std::string, std::string> ParseSensorRecord(std::string_view record) {
  std::map<std::string, std::string> values;
  // The two values are looked for independently: one missing leaves the other readable.
  if (const auto value = SearchFirstGroup(record, TemperaturePattern())) {
    values.emplace(kSensorTemperatureKey, *value);
  }
  if (const auto value = SearchFirstGroup(record, HumidityPattern())) {
    values.emplace(kSensorHumidityKey, *value);
  }
  return values;
}

}  // namespace kivex::zembo
