/*
 * Turns the argument list into SimulatorOptions. Each argument's name, the text before any '=', is
 * looked up first in a static table of flags and then in one of value options. A value comes after
 * the '=' or from the next argument. Each table entry parses and range-checks its own value and
 * writes one field, mostly under the fault groups. CheckOptions then judges the options as a
 * whole. Usage formats the help text around the three default ports.
 */
#include "zembo/sim/commandLine.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace zembo::sim {

namespace {

// std::from_chars takes no leading whitespace or '+', and it takes no '-' for unsigned types. A
// value out of range for T sets result.ec.
template <typename T>
T ParseNumber(const std::string& option, const std::string& text, int base = 10) {
  T value{};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>) {
    result = std::from_chars(begin, end, value);
  } else {
    result = std::from_chars(begin, end, value, base);
  }
  // The whole text must be consumed: "12x" stops at 'x', so ptr != end, and it is rejected like an
  // empty or overflowing text.
  if (text.empty() || result.ec != std::errc{} || result.ptr != end) {
    throw std::invalid_argument(fmt::format("{}: '{}' is not a valid number", option, text));
  }
  return value;
}

int ParsePort(const std::string& option, const std::string& text) {
  const int port = ParseNumber<int>(option, text);
  // 0 is accepted; the usage text gives it as an ephemeral port.
  if (port < 0 || port > 0xFFFF) {
    throw std::invalid_argument(fmt::format("{}: port {} is outside 0 to 65535", option, port));
  }
  return port;
}

double ParseRatio(const std::string& option, const std::string& text) {
  const double ratio = ParseNumber<double>(option, text);
  // Written negated so that a parsed "nan" fails too, since every comparison with NaN is false.
  if (!(ratio >= 0.0 && ratio <= 1.0)) {
    throw std::invalid_argument(fmt::format("{}: ratio {} is outside 0 to 1", option, text));
  }
  return ratio;
}

// Register addresses as 0x-prefixed hexadecimal or decimal.
std::uint32_t ParseAddress(const std::string& option, const std::string& text) {
  // The size > 2 test sends a bare "0x" to the decimal parse, where it fails. For example, "0x1F"
  // parses "1F" in base 16 to 31. The prefix is cut because from_chars does not accept it.
  if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    return ParseNumber<std::uint32_t>(option, text.substr(2), 16);
  }
  return ParseNumber<std::uint32_t>(option, text);
}

// TEXT with \\, \a, \e, \n, \r, \t and \xHH written out, so that a shell line can give control
// characters.
std::string DecodeEscapes(const std::string& option, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash at the very end yields '\0', which falls to the default case and throws.
    const char kind = i + 1 < text.size() ? text[++i] : '\0';
    switch (kind) {
      case '\\':
        out.push_back('\\');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'e':
        out.push_back('\x1b');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        // i is on the 'x', so the two digits need indices i+1 and i+2 below size. Example: "\x1b"
        // has i = 1, the digits "1b" give 27, then i becomes 3 and the loop moves past them.
        if (i + 2 >= text.size()) {
          throw std::invalid_argument(
              fmt::format("{}: '\\x' needs two hexadecimal digits", option));
        }
        // Two hexadecimal digits are at most 255, so the value always fits in one byte.
        out.push_back(static_cast<char>(ParseNumber<unsigned>(option, text.substr(i + 1, 2), 16)));
        i += 2;
        break;
      default:
        throw std::invalid_argument(fmt::format(
            "{}: unknown escape in '{}' (known: \\\\ \\a \\e \\n \\r \\t \\xHH)", option, text));
    }
  }
  return out;
}

// "WORDS=TEXT": the leading words of the commands to answer ("set", "set nloop") and the answer.
void AddAnswer(CommandFaults& faults, const std::string& option, const std::string& value) {
  const auto equals = value.find('=');
  // With no '=' the words are empty and fail the check below, so substr(equals + 1) runs only once
  // an '=' has been found.
  const std::string words = equals == std::string::npos ? "" : value.substr(0, equals);
  // The words as the camera splits a command: one space between them, none around.
  const bool wellFormed = !words.empty() && words.front() != ' ' && words.back() != ' ' &&
                          words.find("  ") == std::string::npos &&
                          words.find('\t') == std::string::npos;
  if (!wellFormed) {
    throw std::invalid_argument(fmt::format("{}: '{}' is not WORDS=TEXT", option, value));
  }
  // Assigned by key, so the same WORDS given twice keeps the last TEXT. The TEXT may itself
  // contain '='.
  faults.answers[words] = DecodeEscapes(option, value.substr(equals + 1));
}

using ValueSetter =
    std::function<void(SimulatorOptions&, const std::string& option, const std::string& value)>;
using FlagSetter = std::function<void(SimulatorOptions&)>;

// The function-local static builds the table once, on first use. Each setter gets the option name
// so its error message can name it.
const std::map<std::string, ValueSetter, std::less<>>& ValueOptions() {
  static const std::map<std::string, ValueSetter, std::less<>> options = {
      {"--host", [](SimulatorOptions& o, auto&, auto& v) { o.host = v; }},
      {"--command-port",
       [](SimulatorOptions& o, auto& n, auto& v) { o.commandPort = ParsePort(n, v); }},
      {"--config-port",
       [](SimulatorOptions& o, auto& n, auto& v) { o.configPort = ParsePort(n, v); }},
      {"--sensor-port",
       [](SimulatorOptions& o, auto& n, auto& v) { o.sensorPort = ParsePort(n, v); }},
      {"--width",
       [](SimulatorOptions& o, auto& n, auto& v) { o.detectorWidth = ParseNumber<int>(n, v); }},
      {"--height",
       [](SimulatorOptions& o, auto& n, auto& v) { o.detectorHeight = ParseNumber<int>(n, v); }},
      {"--columns",
       [](SimulatorOptions& o, auto& n, auto& v) { o.cameraColumns = ParseNumber<int>(n, v); }},
      {"--rows",
       [](SimulatorOptions& o, auto& n, auto& v) { o.cameraRows = ParseNumber<int>(n, v); }},
      {"--data-type",
       [](SimulatorOptions& o, auto& n, auto& v) {
         // SampleSize of 0 marks a type with no numeric samples, and such a type is refused here.
         const auto type = SampleTypeFromNameIgnoringCase(v);
         if (!type || SampleSize(*type) == 0) {
           throw std::invalid_argument(fmt::format("{}: '{}' is not a numeric data type", n, v));
         }
         o.sampleType = *type;
       }},
      {"--fps", [](SimulatorOptions& o, auto& n,
                   auto& v) { o.framesPerSecond = ParseNumber<double>(n, v); }},
      {"--temperature", [](SimulatorOptions& o, auto&, auto& v) { o.temperature = v; }},
      {"--humidity", [](SimulatorOptions& o, auto&, auto& v) { o.humidity = v; }},
      {"--close-after",
       [](SimulatorOptions& o, auto& n, auto& v) {
         // Any int is taken. In the command server 0 closes each connection before reading, and a
         // negative count never closes one.
         o.faults.command.closeAfterCommands = ParseNumber<int>(n, v);
       }},
      {"--split",
       [](SimulatorOptions& o, auto& n, auto& v) {
         o.faults.command.splitSegments = ParseNumber<int>(n, v);
         // At least 1, because the command server divides each reply into this many pieces.
         if (o.faults.command.splitSegments < 1) {
           throw std::invalid_argument(fmt::format("{}: needs at least 1 segment", n));
         }
       }},
      {"--reply-delay",
       [](SimulatorOptions& o, auto& n, auto& v) {
         const int ms = ParseNumber<int>(n, v);
         if (ms < 0) {
           throw std::invalid_argument(fmt::format("{}: delay {} is negative", n, ms));
         }
         o.faults.command.replyDelay = std::chrono::milliseconds(ms);
       }},
      {"--drop-ack", [](SimulatorOptions& o, auto& n,
                        auto& v) { o.faults.config.dropAckAddresses.insert(ParseAddress(n, v)); }},
      {"--loss",
       [](SimulatorOptions& o, auto& n, auto& v) { o.faults.stream.lossRatio = ParseRatio(n, v); }},
      {"--duplicate", [](SimulatorOptions& o, auto& n,
                         auto& v) { o.faults.stream.duplicateRatio = ParseRatio(n, v); }},
      {"--reorder", [](SimulatorOptions& o, auto& n,
                       auto& v) { o.faults.stream.reorderRatio = ParseRatio(n, v); }},
      {"--truncate", [](SimulatorOptions& o, auto& n,
                        auto& v) { o.faults.stream.truncateRatio = ParseRatio(n, v); }},
      {"--answer",
       [](SimulatorOptions& o, auto& n, auto& v) { AddAnswer(o.faults.command, n, v); }},
      {"--sensor-split",
       [](SimulatorOptions& o, auto& n, auto& v) {
         o.faults.sensor.splitSegments = ParseNumber<int>(n, v);
         if (o.faults.sensor.splitSegments < 1) {
           throw std::invalid_argument(fmt::format("{}: needs at least 1 segment", n));
         }
       }},
      {"--seed", [](SimulatorOptions& o, auto& n,
                    auto& v) { o.faults.stream.seed = ParseNumber<std::uint32_t>(n, v); }},
  };
  return options;
}

const std::map<std::string, FlagSetter, std::less<>>& FlagOptions() {
  // Flags take no value. The match below throws if one is written with '='.
  static const std::map<std::string, FlagSetter, std::less<>> options = {
      {"--operational", [](SimulatorOptions& o) { o.startOperational = true; }},
      {"--silent", [](SimulatorOptions& o) { o.faults.command.silent = true; }},
      {"--prompt-only", [](SimulatorOptions& o) { o.faults.command.promptOnly = true; }},
      {"--byte-by-byte", [](SimulatorOptions& o) { o.faults.command.byteByByte = true; }},
      {"--oversized-reply", [](SimulatorOptions& o) { o.faults.command.oversizedReply = true; }},
      {"--refuse-standby-off",
       [](SimulatorOptions& o) { o.faults.command.refuseStandbyOff = true; }},
      {"--drop-all-acks", [](SimulatorOptions& o) { o.faults.config.dropAllAcks = true; }},
      {"--wrong-handshake", [](SimulatorOptions& o) { o.faults.config.wrongHandshake = true; }},
      {"--sensor-silent", [](SimulatorOptions& o) { o.faults.sensor.silent = true; }},
  };
  return options;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  // The defaults are set before the loop, so a port option later in the list overrides them.
  out.options.commandPort = kDefaultCommandPort;
  out.options.configPort = kDefaultConfigPort;
  out.options.sensorPort = kDefaultSensorPort;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help and version return at once, leaving the later arguments unparsed and CheckOptions
    // unrun. Arguments before them are still parsed and can throw.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    if (arg == "--version") {
      out.version = true;
      return out;
    }
    // Only the first '=' splits the argument. "--answer=set=x" gives name "--answer" and value
    // "set=x", which AddAnswer then splits into words "set" and text "x".
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (const auto flag = FlagOptions().find(name); flag != FlagOptions().end()) {
      if (equals != std::string::npos) {
        throw std::invalid_argument(fmt::format("{} takes no value", name));
      }
      flag->second(out.options);
      continue;
    }
    const auto option = ValueOptions().find(name);
    if (option == ValueOptions().end()) {
      throw std::invalid_argument(fmt::format("unknown option '{}'", arg));
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw std::invalid_argument(fmt::format("{} needs a value", name));
    }
    option->second(out.options, name, value);
  }
  // An empty string from CheckOptions means the combined options are accepted. Any other text
  // becomes the error.
  if (const std::string problem = CheckOptions(out.options); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  return out;
}

std::string Usage() {
  // fmt fills the three {} in order with the default ports. A literal brace added to this text
  // must be doubled.
  return fmt::format(
      R"(Usage: zembosim [options]

Simulates the zembo box and the infrared camera behind it: the camera command port, the
configuration (register) port, the SHT4x sensor server and the UDP frame stream. Once every
service listens it prints command-port=N, config-port=N, sensor-port=N and ready, one per line;
it runs until SIGINT or SIGTERM; SIGUSR1 restarts the box as a power cut would (connections
closed, stream stopped, registers cleared, camera at full frame, starting rate and standby). Log level: environment variable TCR_LOG_LEVEL.

Network:
  --host H               dotted IPv4 address to listen on and send from (127.0.0.1)
  --command-port N       camera command port ({}; 0 = ephemeral)
  --config-port N        configuration port ({}; 0 = ephemeral)
  --sensor-port N        sensor server port ({}; 0 = ephemeral)
Camera:
  --width N, --height N  detector size in pixels (640, 512)
  --columns N, --rows N  cropping units across and down the detector (640, 512)
  --data-type NAME       pixel sample type, e.g. UInt16, Int32, Float (UInt16)
  --fps X                frame rate at start, 0.1 to 10000 (100)
  --operational          start operational instead of in standby
  --temperature T        sensor temperature text (23.46)
  --humidity H           sensor humidity text (41.20)
Command port faults:
  --close-after N        close each connection after N answered commands
  --silent               read commands, answer nothing
  --prompt-only          answer with the prompt alone
  --split K              send each reply in K segments
  --byte-by-byte         send each reply one byte per send
  --reply-delay MS       wait MS milliseconds before each reply
  --oversized-reply      answer with more than 1024 bytes and no prompt
  --refuse-standby-off   answer "set standby off" with an error
  --answer WORDS=TEXT    answer commands beginning with WORDS ("fps", "set nloop") with TEXT,
                         not carrying them out; the longest match wins
                         (\a, \e, \r, \n, \t, \xHH, \\ escapes; repeatable)
Configuration port faults:
  --drop-all-acks        acknowledge no register write
  --drop-ack ADDR        do not acknowledge writes to ADDR (0x hex or decimal; repeatable)
  --wrong-handshake      answer the handshake with wrong tokens
Sensor faults:
  --sensor-silent        read requests, never answer
  --sensor-split K       send each record in K segments
Stream faults (probabilities per datagram, 0 to 1):
  --loss R, --duplicate R, --reorder R, --truncate R
  --seed N               seed of the stream faults' random draws
General:
  -h, --help             this text
  --version              the version of this build
)",
      kDefaultCommandPort, kDefaultConfigPort, kDefaultSensorPort);
}

}  // namespace zembo::sim
