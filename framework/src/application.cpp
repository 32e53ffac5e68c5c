#include "hvl/tcr/common/application.h"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "hvl/tcr/common/config.h"

namespace hvl::tcr::common {

namespace {

constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "Usage: {0} --config FILE [--log-config FILE]\n"
    "       {0} --help\n"
    "\n"
    "Controls one camera through its communication adapter.\n"
    "\n"
    "Options:\n"
    "  --config FILE      YAML configuration: device address, detector, device properties,\n"
    "                     stream receiver settings, parameter map\n"
    "  --log-config FILE  log4cplus properties file (default: standard error, level from\n"
    "                     the TCR_LOG_LEVEL environment variable, WARN when unset)\n"
    "  -h, --help         show this help\n";

struct Options {
  bool help = false;
  std::string configFile;
  std::string logConfigFile;
};

std::string ProgramName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return "zemboctl";
  }
  const std::string_view path(argv[0]);
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Throws std::invalid_argument with a one-line message for a bad command line.
Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](const char* option) {
      if (i + 1 >= args.size()) {
        throw std::invalid_argument(fmt::format("option {} needs a value", option));
      }
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--config") {
      options.configFile = value("--config");
    } else if (arg == "--log-config") {
      options.logConfigFile = value("--log-config");
    } else {
      throw std::invalid_argument(fmt::format("unknown argument '{}'", arg));
    }
  }
  return options;
}

}  // namespace

Application& Application::Instance() {
  static Application instance;
  return instance;
}

Application::Application() {
  // The logging back end must outlive the adapters, whose destructors log.
  Logger();
}

Application::~Application() = default;

void Application::AssertPtr(const void* pointer, const std::string& label,
                            const std::string& location) {
  if (pointer == nullptr) {
    throw Exception(location, label + " not allocated");
  }
}

void Application::ReleaseAdapters() {
  execAdapter.reset();
  simComAdapter.reset();
  comAdapter.reset();
}

int Application::Execute(int argc, char** argv) {
  const std::string program = ProgramName(argc, argv);
  Options options;
  try {
    options = ParseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << program << ": " << e.what() << " (see --help)\n";
    return kUsageError;
  }
  if (options.help) {
    std::cout << fmt::format(kUsage, program);
    return 0;
  }
  if (options.configFile.empty()) {
    std::cerr << program << ": missing --config FILE (see --help)\n";
    return kUsageError;
  }
  try {
    if (!options.logConfigFile.empty()) {
      ConfigureLogging(options.logConfigFile);
    }
    Config& config = Config::Instance();
    config.Load(options.configFile);
    const std::string address = config.GetDeviceAddress();
    if (address.empty()) {
      std::cerr << program << ": configuration " << options.configFile
                << ": key 'device.address' is missing\n";
      return kUsageError;
    }
    if (comAdapter == nullptr) {
      std::cerr << program << ": no communication adapter registered\n";
      return kUsageError;
    }
    try {
      comAdapter->SetDeviceAddressUser(address);
    } catch (const std::logic_error&) {
      // The standard conversion errors say only "stoi": name what was being read instead.
      std::cerr << program << ": configuration " << options.configFile << ": key 'device.address' ("
                << address << ") has no valid port\n";
      return kUsageError;
    }
    std::cout << fmt::format("{}: configuration {} loaded; device at {} ({})\n", program,
                             options.configFile, address, comAdapter->GetClassName());
  } catch (const Exception& e) {
    std::cerr << program << ": " << e.Message() << "\n";
    return kUsageError;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return kUsageError;
  }
  return 0;
}

}  // namespace hvl::tcr::common
