/*
 * Inserts the temperature and humidity text, unchanged, into a fixed multi-line sensor record with
 * a chip header, each value followed by its unit.
 */
#include "zembo/sim/sensorRecord.h"

#include <fmt/format.h>

namespace zembo::sim {

std::string FormatSensorRecord(std::string_view temperature, std::string_view humidity) {
  return fmt::format(
      "sht4x-i2c-1-44\n"
      "Adapter: i2c adapter\n"
      "Chip Name: sht4x\n"
      "temp1:        {} \xC2\xB0"
      "C\n"
      "humidity1:    {} %RH\n",
      temperature, humidity);
}

}  // namespace zembo::sim
