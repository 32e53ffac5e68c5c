// Text a caller types: console command lines, -c lists and scripts, "setup KEY=VALUE" pairs, the
// staging of those pairs, and the conversions that turn staged values into numbers.
//
// Input: the text, used whole as a line, as a -c list and as a script. Parsing reports errors as
// results; only the conversions raise, and only the standard invalid-argument and out-of-range
// errors.

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/consoleText.h"
#include "fuzzInput.h"
#include "hvl/tcr/common/convert.h"
#include "hvl/tcr/common/setup.h"
#include "kivex/zembo/comAdptZembo.h"

namespace {

namespace hc = hvl::tcr::common;
namespace console = zembo::console;
using zembo::fuzz::Printable;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename T>
std::optional<T> TryConvert(const std::string& text) {
  try {
    return hc::Convert<T>(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

// A value converts the same whatever integer width asks for it, as long as the number fits.
void CheckConversions(const std::string& value) {
  const auto asInt = TryConvert<int>(value);
  const auto asLong = TryConvert<long long>(value);
  if (asInt) {
    FUZZ_CHECK(asLong && *asLong == *asInt, Printable(value));
  }
  if (asLong && *asLong >= std::numeric_limits<int>::min() &&
      *asLong <= std::numeric_limits<int>::max()) {
    FUZZ_CHECK(asInt && *asInt == *asLong, Printable(value));
  }
  TryConvert<unsigned long long>(value);
  TryConvert<double>(value);
  TryConvert<float>(value);
  TryConvert<bool>(value);
  FUZZ_CHECK(hc::Convert<std::string>(value) == value, Printable(value));
}

kivex::zembo::ComAdptZembo& Adapter() {
  static kivex::zembo::ComAdptZembo adapter;
  return adapter;
}

// Stages the pairs as the console does for one setup and reads them back as the adapter does.
void CheckStaging(const std::vector<std::pair<std::string, std::string>>& pairs) {
  hc::Setup& setup = hc::Setup::Instance();
  setup.ClearStaging();
  std::vector<std::string> order;
  std::map<std::string, std::string> last;
  for (const auto& [key, value] : pairs) {
    setup.Stage(key, value);
    if (last.find(key) == last.end()) {
      order.push_back(key);
    }
    last[key] = value;
  }
  // A key staged again keeps its place and takes the new value.
  FUZZ_CHECK(setup.GetSetupCmdStagingPars() == order, std::to_string(pairs.size()) + " pairs");
  for (const auto& key : order) {
    std::string value;
    FUZZ_CHECK(setup.HasStagingParKey(key, value) && value == last[key], Printable(key));
    CheckConversions(value);
    int number = 0;
    try {
      setup.HasStagingParKey(key, number);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    // The region a window key addresses is its last character read as a digit.
    const char tail = key.back();
    const int expected = tail >= '0' && tail <= '9' ? tail - '0' : 0;
    FUZZ_CHECK(Adapter().GetParamIndex(key) == expected, Printable(key));
  }
  setup.ClearStaging();
}

void CheckCommand(std::string_view line) {
  const console::ParseResult result = console::ParseCommand(line);
  FUZZ_CHECK(result.Ok() || !result.command, Printable(line));
  if (!result.command) {
    return;
  }
  const console::Command& command = *result.command;
  const auto* entry = console::FindCommand(command.name);
  FUZZ_CHECK(entry != nullptr && entry->kind == command.kind, Printable(line));
  const int given = static_cast<int>(command.words.size());
  FUZZ_CHECK(given >= entry->minWords && (entry->maxWords < 0 || given <= entry->maxWords),
             Printable(line));
  if (command.kind == console::CommandKind::Setup) {
    FUZZ_CHECK(command.assignments.size() == command.words.size(), Printable(line));
    for (std::size_t i = 0; i < command.words.size(); ++i) {
      const auto& [key, value] = command.assignments[i];
      FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos, Printable(line));
      FUZZ_CHECK(key + "=" + value == command.words[i], Printable(line));
    }
    CheckStaging(command.assignments);
  } else if (command.kind == console::CommandKind::Grab) {
    FUZZ_CHECK(AllDigits(command.words.front()), Printable(line));
    FUZZ_CHECK(command.count >= 1 && command.count <= console::kMaxGrabFrames, Printable(line));
  }
}

// Words quoted back and joined split into the same words.
void CheckWords(std::string_view text) {
  std::vector<std::string> words;
  try {
    words = console::SplitWords(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  std::string joined;
  for (const auto& word : words) {
    const char quote = word.find('"') == std::string::npos    ? '"'
                       : word.find('\'') == std::string::npos ? '\''
                                                              : 0;
    if (quote == 0) {
      return;
    }
    joined += (joined.empty() ? "" : " ") + std::string(1, quote) + word + quote;
  }
  FUZZ_CHECK(console::SplitWords(joined) == words, Printable(text));

  for (const auto& word : words) {
    try {
      const auto [key, value] = console::ParseAssignment(word);
      FUZZ_CHECK(!key.empty() && key + "=" + value == word, Printable(word));
    } catch (const std::invalid_argument&) {
      FUZZ_CHECK(word.empty() || word.front() == '=' || word.find('=') == std::string::npos,
                 Printable(word));
    }
    try {
      const int count = console::ParseFrameCount(word);
      FUZZ_CHECK(AllDigits(word) && count >= 1 && count <= console::kMaxGrabFrames,
                 Printable(word));
    } catch (const std::invalid_argument&) {
    }
  }
  // Only the first word is ever looked up as a command.
  if (!words.empty()) {
    const std::string nearest = console::NearestCommand(words.front());
    FUZZ_CHECK(nearest.empty() || console::FindCommand(nearest) != nullptr,
               Printable(words.front()));
  }
  try {
    console::ParseOptions(words);
  } catch (const std::invalid_argument&) {
  }
}

// The pieces of a -c list and the lines of a script; each distinct one is parsed once.
void CheckLists(std::string_view text) {
  std::set<std::string, std::less<>> parsed{std::string(text)};
  for (const auto& piece : console::SplitCommandList(text)) {
    FUZZ_CHECK(!piece.empty() && !IsBlank(piece.front()) && !IsBlank(piece.back()),
               Printable(piece));
    if (parsed.insert(piece).second) {
      CheckCommand(piece);
    }
  }
  int previous = 0;
  for (const auto& line : console::ScriptLines(text)) {
    FUZZ_CHECK(line.number > previous, Printable(line.text));
    previous = line.number;
    FUZZ_CHECK(!line.text.empty() && line.text.front() != '#' && !IsBlank(line.text.front()) &&
                   !IsBlank(line.text.back()),
               Printable(line.text));
    if (parsed.insert(line.text).second) {
      CheckCommand(line.text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  Adapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zembo::fuzz::AsText(data, size);
  CheckCommand(text);
  CheckWords(text);
  CheckLists(text);

  const std::string shown = console::FormatValue("value", text);
  FUZZ_CHECK(!shown.empty() && shown.back() == '\n', Printable(text));
  FUZZ_CHECK(console::OneLine(text).find('\n') == std::string::npos, Printable(text));
  return 0;
}
