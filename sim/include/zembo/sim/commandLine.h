#pragma once
// Options of the program zembosim.

#include <string>
#include <vector>

#include "zembo/sim/simulator.h"

namespace zembo::sim {

/// Ports zembosim listens on unless told otherwise.
inline constexpr int kDefaultCommandPort = 5000;
inline constexpr int kDefaultConfigPort = 5001;
inline constexpr int kDefaultSensorPort = 5002;

struct CommandLine {
  SimulatorOptions options;
  bool help = false;
  bool version = false;
};

/// Parses the arguments after the program name ("--name value" or "--name=value").
/// Throws std::invalid_argument with a one-line message for an unknown option, a missing or
/// malformed value, or options the simulator cannot use.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

/// The text of --help.
std::string Usage();

}  // namespace zembo::sim
