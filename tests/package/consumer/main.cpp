// Uses each of the three installed adapter classes through their public headers only.
#include <iostream>
#include <string>

#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/comAdptZemboSensor.h"
#include "kivex/zembo/execAdptZembo.h"

// Builds both adapter classes as const, parses a two-line sensor record and splits a three-word
// command. Any unexpected size or value returns 1, so a faulty install fails this program.
int main() {
  const kivex::zembo::ComAdptZembo adapter;
  const kivex::zembo::ExecAdptZembo exec;
  const auto values = kivex::zembo::ComAdptZemboSensor::ExtractData(
      "Chip Name: sht4x\ntemp1:        23.46 \xC2\xB0"
      "C\nhumidity1:    41.20 %RH\n");
  const auto words = kivex::zembo::ExecAdptZembo::SplitCamCmd("exec ptvib start");
  // The padded "41.20" must come back trimmed, under the key "humidity".
  if (values.size() != 2 || values.at("humidity") != "41.20" || words.size() != 3) {
    std::cerr << "unexpected results from the installed library\n";
    return 1;
  }
  std::cout << adapter.GetClassName() << " and " << exec.GetClassName() << ": ok\n";
  return 0;
}
