#pragma once
// zemboctl's command line: its options and the usage text that explains them. Pure: no I/O.

#include <string>
#include <vector>

namespace zembo::console {

/// The program's command line.
struct Options {
  bool help = false;
  bool version = false;
  std::string configFile;
  std::string logConfigFile;
  std::vector<std::string> commandTexts;  // each -c TEXT, in order
  std::string scriptFile;
};

/// Reads the program's arguments (without the program name). Throws std::invalid_argument with
/// a one-line message for an unknown argument, a missing value, or -c together with --script.
Options ParseOptions(const std::vector<std::string>& args);

/// The text of --help for the program called `program`.
std::string Usage(const std::string& program);

}  // namespace zembo::console
