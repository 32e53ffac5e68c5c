#pragma once
// The text record of the box's SHT4x sensor server.

#include <string>
#include <string_view>

namespace zembo::sim {

/// The request a client sends to the sensor server.
inline constexpr std::string_view kSensorRequest = "data\n";

/// The record for one request: a driver header, the chip name, then the temperature in degrees
/// Celsius (degree sign in UTF-8) and the relative humidity, the values as given.
std::string FormatSensorRecord(std::string_view temperature, std::string_view humidity);

}  // namespace zembo::sim
