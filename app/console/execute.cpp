#include "hvl/tcr/common/application.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/sessionSignals.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/logCapture.h"
#include "hvl/tcr/common/logger.h"
#include "settings/settings.h"
#include "zembo/version.h"

namespace zembo::console {

namespace {

constexpr int kUsageError = 2;

constexpr const char* kPrompt = "zemboctl> ";

// A usage or configuration problem: the program ends with status 2 and this one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string ProgramName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return "zemboctl";
  }
  const std::string_view path(argv[0]);
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The user asked for log output of their own: then log records keep going to the configured
// appenders as they are, and nothing is silenced at the end.
bool UserChoseLogging(const Options& options) {
  const char* level = std::getenv("TCR_LOG_LEVEL");
  return !options.logConfigFile.empty() || (level != nullptr && *level != '\0');
}

std::string HistoryFile() {
  const char* home = std::getenv("HOME");
  return home == nullptr || *home == '\0' ? std::string()
                                          : std::string(home) + "/.zemboctl_history";
}

// Gives the chosen adapter its address and initialises it, as the framework does at start-up.
ComAdptBase& PrepareAdapter(const Application& application, const ApplicationSettings& settings,
                            const std::string& address, const std::string& file) {
  const bool simulation = settings.adapter == AdapterChoice::Simulation;
  ComAdptBase* adapter = simulation ? application.GetSimComAdapter() : application.GetComAdapter();
  if (adapter == nullptr) {
    throw UsageError(simulation ? "no simulation adapter registered"
                                : "no communication adapter registered");
  }
  try {
    adapter->SetDeviceAddressUser(address);
  } catch (const Exception& e) {
    throw UsageError(fmt::format("configuration {}: {}", file, e.Message()));
  } catch (const std::logic_error&) {
    // The standard conversion errors say only "stoi": name what was being read instead.
    throw UsageError(fmt::format("configuration {}: key 'device.address' ({}) has no valid port",
                                 file, address));
  }
  try {
    adapter->InitialiseUser();
  } catch (const Exception& e) {
    throw UsageError(fmt::format("configuration {}: {}", file, e.Message()));
  } catch (const std::logic_error& e) {
    throw UsageError(fmt::format("configuration {}: a device property has an invalid value ({})",
                                 file, e.what()));
  }
  return *adapter;
}

template <typename Plugin>
std::vector<std::shared_ptr<Plugin>> FindPlugins(const FactoryRegistry<Plugin>& registry,
                                                 const std::vector<std::string>& names,
                                                 const char* key, const std::string& file) {
  std::vector<std::shared_ptr<Plugin>> found;
  for (const auto& name : names) {
    auto plugin = registry.Find(name);
    if (!plugin && name.find("::") == std::string::npos) {
      plugin = registry.Find("hvl::tcr::common::" + name);
    }
    if (!plugin) {
      std::string known;
      for (const auto& registered : registry.Names()) {
        known += (known.empty() ? "" : ", ") + registered;
      }
      throw UsageError(
          fmt::format("configuration {}: key 'application.{}': '{}' is not "
                      "registered (registered: {})",
                      file, key, name, known.empty() ? "none" : known));
    }
    found.push_back(std::move(plugin));
  }
  return found;
}

// Configuration and script files are read whole before anything runs: a device such as
// /dev/zero, a pipe that never ends or a huge file would hold the program at that step.
constexpr std::uintmax_t kMaxInputFileBytes = 4 * 1024 * 1024;

// The text of a regular file of bounded size; `unreadable` is the message when it cannot be
// opened at all.
std::string ReadInputFile(const std::string& path, const char* what,
                          const std::string& unreadable) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) {
    throw UsageError(fmt::format("{} {} is a folder, not a file", what, path));
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw UsageError(
        fmt::format("{} {} is not a regular file (a pipe, socket or device)", what, path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UsageError(unreadable);
  }
  std::string text(kMaxInputFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxInputFileBytes) {
    throw UsageError(
        fmt::format("{} {} is larger than {} MiB", what, path, kMaxInputFileBytes / (1024 * 1024)));
  }
  return text;
}

// The commands of -c or --script, checked before the first runs; nullopt when they come from
// the terminal or standard input instead.
std::optional<std::vector<PreparedCommand>> PrepareCommands(const Options& options) {
  try {
    if (!options.commandTexts.empty()) {
      return PrepareCommandTexts(options.commandTexts);
    }
    if (!options.scriptFile.empty()) {
      const std::string text = ReadInputFile(
          options.scriptFile, "script", fmt::format("cannot read script {}", options.scriptFile));
      return PrepareScript(text, options.scriptFile);
    }
    return std::nullopt;
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// Collects the warnings the framework logs while it loads the configuration. Unless the user
// asked for the log, those records reach only the program, which shows them as lines of its own.
class LoadWarningCapture {
 public:
  explicit LoadWarningCapture(bool userLogging)
      : logger(Logger()),
        additivity(logger.getAdditivity()),
        capture(logger.getName(),
                std::min(logger.getChainedLogLevel(), log4cplus::WARN_LOG_LEVEL)) {
    logger.setAdditivity(userLogging && additivity);
  }
  ~LoadWarningCapture() { logger.setAdditivity(additivity); }
  LoadWarningCapture(const LoadWarningCapture&) = delete;
  LoadWarningCapture& operator=(const LoadWarningCapture&) = delete;

  std::vector<std::string> Warnings() const {
    std::vector<std::string> warnings;
    for (const auto& record : capture.Records()) {
      if (record.level >= log4cplus::WARN_LOG_LEVEL) {
        warnings.push_back(record.message);
      }
    }
    return warnings;
  }

 private:
  log4cplus::Logger logger;
  const bool additivity;
  LogCapture capture;
};

// Loads the configuration: the framework's part, then the program's settings. What either
// ignores of the file is shown as one "warning: ..." line per key.
ApplicationSettings LoadConfiguration(const std::string& file, bool userLogging) {
  const std::string text =
      ReadInputFile(file, "configuration", fmt::format("Cannot read configuration file {}", file));
  std::vector<std::string> warnings;
  {
    const LoadWarningCapture capture(userLogging);
    Config::Instance().LoadFromString(text, file);
    warnings = capture.Warnings();
  }
  ApplicationSettings settings = ParseApplicationSettings(text, file);
  warnings.insert(warnings.end(), settings.warnings.begin(), settings.warnings.end());
  for (const auto& warning : warnings) {
    std::cerr << "warning: " << warning << "\n";
  }
  return settings;
}

int RunSession(const Application& application, ComAdptBase& adapter,
               const ApplicationSettings& settings, Plugins plugins,
               const std::optional<std::vector<PreparedCommand>>& commands, bool userLogging) {
  const ConsoleIo io{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, !userLogging};
  int status = 0;
  {
    const SessionSignals signals;
    Console console(adapter, application.GetExecAdapter(), settings, std::move(plugins), io);
    if (commands) {
      status = RunBatch(console, *commands, std::cout);
    } else if (::isatty(STDIN_FILENO) != 1) {
      const auto reader = MakeStreamReader(STDIN_FILENO);
      status = RunPiped(console, *reader, std::cout, std::cerr, "<stdin>");
    } else {
      const auto reader = MakeTerminalReader(kPrompt, HistoryFile());
      std::cout << "Type help for the commands, quit or Ctrl-D to end.\n";
      status = RunInteractive(console, *reader, std::cerr);
    }
    // A session that a signal ends leaves the camera as the disconnect command would.
    console.Finish(TerminationSignal() != 0 || status == SignalExitStatus(SIGINT));
  }
  std::cout.flush();
  return status;
}

// Everything after the options: configuration, adapter, plug-ins, commands, the session.
int RunProgram(Application& application, const std::string& program, const Options& options) {
  if (options.help) {
    std::cout << Usage(program);
    return 0;
  }
  if (options.version) {
    std::cout << fmt::format("{} {}\n", program, zembo::kVersion);
    return 0;
  }
  if (options.configFile.empty()) {
    std::cerr << program << ": missing --config FILE (see --help)\n";
    return kUsageError;
  }
  ComAdptBase* adapter = nullptr;
  ApplicationSettings settings;
  Plugins plugins;
  std::optional<std::vector<PreparedCommand>> commands;
  try {
    if (!options.logConfigFile.empty()) {
      ConfigureLogging(options.logConfigFile);
    }
    settings = LoadConfiguration(options.configFile, UserChoseLogging(options));
    const std::string address = Config::Instance().GetDeviceAddress();
    if (address.empty()) {
      throw UsageError(
          fmt::format("configuration {}: key 'device.address' is missing", options.configFile));
    }
    adapter = &PrepareAdapter(application, settings, address, options.configFile);
    plugins.recipes =
        FindPlugins(RecipeBase::Registry(), settings.recipes, "recipes", options.configFile);
    plugins.publishers =
        FindPlugins(PubBase::Registry(), settings.publishers, "publishers", options.configFile);
    commands = PrepareCommands(options);
  } catch (const UsageError& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return kUsageError;
  } catch (const Exception& e) {
    std::cerr << program << ": " << e.Message() << "\n";
    return kUsageError;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return kUsageError;
  }
  std::cout << fmt::format("{}: configuration {} loaded; device at {} ({})\n", program,
                           options.configFile, Config::Instance().GetDeviceAddress(),
                           adapter->GetClassName());
  return RunSession(application, *adapter, settings, std::move(plugins), commands,
                    UserChoseLogging(options));
}

}  // namespace

int Execute(Application& application, int argc, char** argv) {
  const std::string program = ProgramName(argc, argv);
  Options options;
  int status = kUsageError;
  bool parsed = false;
  try {
    options = ParseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    parsed = true;
  } catch (const std::invalid_argument& e) {
    std::cerr << program << ": " << e.what() << " (see --help)\n";
  }
  if (parsed) {
    status = RunProgram(application, program, options);
  }
  if (!UserChoseLogging(options)) {
    // The adapters go after Execute returns: the registered ones with the application, the
    // type-naming ones of the entry point with it. Each tries to return the camera to its full
    // window, over a channel that may be closed by then, and logs the failure: nothing that
    // the user of a finished run should see.
    SetLogLevel(log4cplus::OFF_LOG_LEVEL);
  }
  return status;
}

}  // namespace zembo::console

int hvl::tcr::common::Application::Execute(int argc, char** argv) {
  return zembo::console::Execute(*this, argc, argv);
}
