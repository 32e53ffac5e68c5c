// The "set" line a parameter write sends: "set " + name + " " + value, refused when it holds a
// line break, otherwise sent as one line. A line break that slipped through would end the line
// early and run the rest as a second camera command.
//
// Input: a length byte, the name, then the value (the rest).

#include <string>

#include "fuzzInput.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace {

namespace kz = kivex::zembo;
using zembo::fuzz::Printable;

std::size_t Count(std::string_view text, char c) {
  std::size_t n = 0;
  for (const char x : text) {
    n += x == c ? 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zembo::fuzz::FuzzInput input(data, size);
  const std::string_view name = input.ShortText();
  const std::string_view value = input.Rest();
  const std::string command = "set " + std::string(name) + " " + std::string(value);
  FUZZ_CHECK(kz::IsSetCommand(command), Printable(command));

  const bool breaks = Count(command, '\n') + Count(command, '\r') > 0;
  FUZZ_CHECK(kz::HasLineBreak(command) == breaks, Printable(command));
  FUZZ_CHECK(kz::HasLineBreak(command) == (kz::HasLineBreak(name) || kz::HasLineBreak(value)),
             Printable(command));
  if (kz::HasLineBreak(command)) {
    // Refused; the log line shows it escaped, on one line.
    const std::string escaped = kz::EscapeLineBreaks(command);
    FUZZ_CHECK(!kz::HasLineBreak(escaped), Printable(escaped));
    return 0;
  }
  const std::string line = kz::FormCommandLine(command);
  FUZZ_CHECK(Count(line, '\n') == 1 && line.back() == '\n', Printable(line));
  FUZZ_CHECK(Count(line, '\r') == 0, Printable(line));
  FUZZ_CHECK(line.size() == command.size() + 1 && line.compare(0, command.size(), command) == 0,
             Printable(line));
  FUZZ_CHECK(kz::EscapeLineBreaks(command) == command, Printable(command));
  return 0;
}
