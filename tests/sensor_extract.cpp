// Parsing of the sensor server's record, from real and broken records.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kivex/zembo/comAdptZemboSensor.h"

namespace kivex::zembo {
namespace {

using Values = std::map<std::string, std::string>;

// The degree sign in UTF-8, and the single Latin-1 byte some servers send instead.
const std::string kDegree = "\xC2\xB0";
const std::string kLatin1Degree = "\xB0";

// Values count only after a "Chip Name:" line naming sht4x. Another chip's header, a header placed
// after the values, or another chip's values before this header are all ignored.
const std::string kHeader = "Chip Name: sht4x-i2c-1-44\nAdapter: 21a0000.i2c\n";

// ExtractData returns only the readings it found, keyed by main_board_temperature and humidity,
// with the value text kept as written. Only the temperature may carry a sign, and a sign alone
// fails. Each value needs its unit: the UTF-8 degree sign plus C, or %RH. Blanks, tabs, carriage
// returns and line feeds may separate label, value and unit.
TEST(SensorExtract, RecordsGiveTheValuesTheyHold) {
  const struct {
    const char* name;
    std::string reply;
    Values expected;
  } cases[] = {
      {"a full record",
       kHeader + "temp1:        23.46 " + kDegree + "C\nhumidity1:    41.20 %RH\n",
       {{"main_board_temperature", "23.46"}, {"humidity", "41.20"}}},
      {"values written against their units",
       kHeader + "temp1:23.46" + kDegree + "C\nhumidity1:41.20%RH\n",
       {{"main_board_temperature", "23.46"}, {"humidity", "41.20"}}},
      {"value texts kept as written",
       kHeader + "temp1: 023.460 " + kDegree + "C humidity1: 7 %RH",
       {{"main_board_temperature", "023.460"}, {"humidity", "7"}}},
      {"line ends with carriage returns, blanks and tabs",
       "Chip Name: sht4x\r\n\ttemp1:\t23.46\t" + kDegree + "C\r\n\thumidity1: \r\n41.20\r\n%RH\r\n",
       {{"main_board_temperature", "23.46"}, {"humidity", "41.20"}}},
      {"a temperature with a plus sign",
       kHeader + "temp1: +23.46 " + kDegree + "C\nhumidity1: 41.20 %RH\n",
       {{"main_board_temperature", "+23.46"}, {"humidity", "41.20"}}},
      {"a temperature with a minus sign",
       kHeader + "temp1: -3.10 " + kDegree + "C\nhumidity1: 41.20 %RH\n",
       {{"main_board_temperature", "-3.10"}, {"humidity", "41.20"}}},
      {"a sign on the humidity", kHeader + "humidity1: -41.20 %RH\n", {}},
      {"a sign alone", kHeader + "temp1: - " + kDegree + "C\n", {}},
      {"a one-byte degree sign",
       kHeader + "temp1: 23.46 " + kLatin1Degree + "C\nhumidity1: 41.20 %RH\n",
       {{"humidity", "41.20"}}},
      {"values without units", kHeader + "temp1: 23.46\nhumidity1: 41.20 %\n", {}},
      {"the humidity alone", kHeader + "humidity1: 41.20 %RH\n", {{"humidity", "41.20"}}},
      {"no sensor header", "temp1: 23.46 " + kDegree + "C\nhumidity1: 41.20 %RH\n", {}},
      {"another chip's header",
       "Chip Name: sht3x\ntemp1: 23.46 " + kDegree + "C\nhumidity1: 41.20 %RH\n",
       {}},
      {"the header after the values",
       "temp1: 23.46 " + kDegree + "C\nhumidity1: 41.20 %RH\nChip Name: sht4x\n",
       {}},
      {"another chip's values before the header",
       "Chip Name: cpu_thermal\ntemp1: 55.00 " + kDegree + "C\n" + kHeader + "temp1: 23.46 " +
           kDegree + "C\nhumidity1: 41.20 %RH\n",
       {{"main_board_temperature", "23.46"}, {"humidity", "41.20"}}},
      {"an empty reply", "", {}},
      {"a reply cut inside the temperature line", kHeader + "temp1: 23.4", {}},
      {"a full-size reply with the values at its end",
       kHeader + std::string(3950, 'x') + "\ntemp1: 23.46 " + kDegree + "C\nhumidity1: 41.20 %RH\n",
       {{"main_board_temperature", "23.46"}, {"humidity", "41.20"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The map comparison also checks that no other key, or no key at all, is produced.
    EXPECT_EQ(ComAdptZemboSensor::ExtractData(c.reply), c.expected);
  }
}

}  // namespace
}  // namespace kivex::zembo
