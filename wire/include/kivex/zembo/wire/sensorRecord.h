#pragma once
// The box's SHT4x sensor server: the request a client sends and the text record it answers.

#include <map>
#include <string>
#include <string_view>

namespace kivex::zembo {

/// The request a client sends to the sensor server.
inline constexpr std::string_view kSensorRequest = "data\n";
/// Longest record a client accepts; a longer one is refused.
inline constexpr std::size_t kMaxSensorRecordSize = 4096;

/// Keys of the values a record carries.
inline constexpr const char* kSensorTemperatureKey = "main_board_temperature";
inline constexpr const char* kSensorHumidityKey = "humidity";

/// The record for one request: a driver header, the chip name, then the temperature in degrees
/// Celsius (degree sign in UTF-8) and the relative humidity, the values as given.
std::string FormatSensorRecord(std::string_view temperature, std::string_view humidity);

/// The values of a record under kSensorTemperatureKey and kSensorHumidityKey, as written (the
/// temperature may carry a sign); a value the record does not hold is left out. Safe for text of
/// any length: the matching does not recurse.
std::map<std::string, std::string> ParseSensorRecord(std::string_view record);

}  // namespace kivex::zembo
