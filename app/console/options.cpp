/*
 * Turns the argument list into an Options value and formats the help text, reading and printing
 * nothing, so the caller reports the std::invalid_argument it throws. Arguments are scanned left
 * to right, each value-taking option consuming the one after it, and the one rule between options
 * is checked only once the whole list is read.
 */
#include "console/options.h"

#include <fmt/format.h>

#include <stdexcept>

namespace zembo::console {

namespace {

// Every {0} becomes the program name through fmt::format in Usage, so a literal brace added to
// this text would have to be written doubled.
constexpr const char* kUsage =
    "Usage: {0} --config FILE [--log-config FILE] [-c \"COMMAND; ...\" | --script FILE]\n"
    "       {0} --help | --version\n"
    "\n"
    "Controls one camera through its communication adapter with a console of commands:\n"
    "connect, disconnect, status, read, write, setup, start, stop, grab, exec, help, quit.\n"
    "Without -c or --script the commands come from the terminal (line editing, history,\n"
    "Tab completion), or from standard input when that is not a terminal, each line run\n"
    "as soon as it arrives.\n"
    "\n"
    "Options:\n"
    "  --config FILE      YAML configuration: device address, detector, device properties,\n"
    "                     stream receiver settings, parameter map, and the application's\n"
    "                     adapter, recipes, publishers and output folder\n"
    "  -c \"CMD; CMD\"      run these commands, then end (repeatable)\n"
    "  --script FILE      run the commands of FILE, one per line, '#' starts a comment\n"
    "  --log-config FILE  log4cplus properties file (default: standard error, level from\n"
    "                     the TCR_LOG_LEVEL environment variable, WARN when unset)\n"
    "  -h, --help         show this help\n"
    "  --version          show the version of this build\n"
    "\n"
    "Exit status: 0 done, 1 a command of -c, --script or standard input failed (the first\n"
    "failure ends the run), 2 a usage or configuration error.\n";

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument by advancing the loop index, so whatever follows is a value even if
    // it looks like an option: {"--config", "--help"} sets configFile to "--help". With
    // {"--config"} alone, i + 1 equals the size and it throws.
    auto value = [&](const char* option) {
      if (i + 1 >= args.size()) {
        throw std::invalid_argument(fmt::format("option {} needs a value", option));
      }
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--config") {
      options.configFile = value("--config");
    } else if (arg == "--log-config") {
      options.logConfigFile = value("--log-config");
    } else if (arg == "-c" || arg == "--commands") {
      // Each -c appends, keeping the texts in command-line order, while a repeated --config or
      // --script simply overwrites the earlier value.
      options.commandTexts.push_back(value("-c"));
    } else if (arg == "--script") {
      options.scriptFile = value("--script");
    } else {
      throw std::invalid_argument(fmt::format("unknown argument '{}'", arg));
    }
  }
  // Checked after the loop, so the order of -c and --script on the line does not matter, and
  // --help given with both still fails here.
  if (!options.commandTexts.empty() && !options.scriptFile.empty()) {
    throw std::invalid_argument("use either -c or --script, not both");
  }
  return options;
}

std::string Usage(const std::string& program) {
  return fmt::format(kUsage, program);
}

}  // namespace zembo::console
