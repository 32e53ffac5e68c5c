/*
 * Parses console command lines and formats the text the console prints, with no I/O. A line goes
 * through SplitWords, then FindCommand against the static Commands() table (NearestCommand
 * suggests a name on a miss), then Complete, which checks word counts and fills the typed fields
 * of the Command in a ParseResult. Setup keys are checked by CheckSetupKey against the list
 * KnownSetupKeys builds, with EditDistance behind every "did you mean" guess. The formatting
 * functions run text from outside through VisibleText, so terminal controls and invalid UTF-8 show
 * as escapes.
 */
#include "console/consoleText.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <stdexcept>

namespace zembo::console {

namespace {

// CR and LF count as blanks too, so Trim drops line ends and SplitWords splits words at them.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of `text`; 0
// when there is none (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t Utf8SequenceLength(std::string_view text) {
  // Bytes are read as unsigned char so the comparisons with 0x80 and above work where char is
  // signed; the caller must pass non-empty text, since byte(0) is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrower after some leads
  unsigned char high = 0xBF;
  // Leads 0x80 to 0xC1 and 0xF5 to 0xFF leave length 0: continuation bytes, overlong two-byte
  // forms and leads beyond U+10FFFF. Example: "\xC3\xA9" has lead 0xC3, so length 2, and its
  // second byte 0xA9 lies in 0x80..0xBF, so 2 is returned.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong form
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
  }
  // The size check comes before byte(1) in the same condition, so a sequence cut at the end of the
  // text is never read past.
  if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// The lines of a text, split at LF with a CR before it dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines, and a final LF adds no empty last line: "a\n" gives ["a"], while
  // "a\n\nb" keeps the empty line in the middle.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Levenshtein distance kept in a single row: before row[j] is overwritten, `above` saves the
// previous row's value, which becomes the diagonal for j+1. Example: "stat" and "start" are 1
// apart (one insertion).
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // row[j]+1 is a deletion (the cell above), row[j-1]+1 an insertion (the cell to the left),
      // and the diagonal a substitution, free when the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Checks the words of a command against its description and fills the typed fields.
ParseResult Complete(const CommandSpec& entry, std::vector<std::string> words) {
  // words must not be empty; ParseCommand calls this only after that check. The command word moves
  // into name and the rest into words.
  Command command;
  command.kind = entry.kind;
  command.name = std::move(words.front());
  words.erase(words.begin());
  command.words = std::move(words);
  const int given = static_cast<int>(command.words.size());
  // maxWords -1 lifts the upper bound. Example: "grab" alone gives given 0, below minWords 1, so
  // the usage line comes back.
  if (given < entry.minWords || (entry.maxWords >= 0 && given > entry.maxWords)) {
    return {std::nullopt, fmt::format("usage: {}", entry.usage)};
  }
  try {
    if (entry.kind == CommandKind::Setup) {
      for (const auto& word : command.words) {
        command.assignments.push_back(ParseAssignment(word));
      }
    } else if (entry.kind == CommandKind::Grab) {
      // The usage check has already made grab hold exactly one word, so front() exists.
      command.count = ParseFrameCount(command.words.front());
    } else if (entry.kind == CommandKind::Help && given == 1 &&
               FindCommand(command.words.front()) == nullptr) {
      return {std::nullopt, fmt::format("help: no command '{}'", command.words.front())};
    }
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, fmt::format("{}: {}", command.name, e.what())};
  }
  return {std::move(command), ""};
}

}  // namespace

// When first is at or past the end of words, the result is "".
std::string Command::Rest(std::size_t first) const {
  std::string text;
  for (std::size_t i = first; i < words.size(); ++i) {
    text += (i == first ? "" : " ") + words[i];
  }
  return text;
}

const std::vector<CommandSpec>& Commands() {
  // A function-local static is built once on first use, so the pointers FindCommand returns and
  // the reference given out stay valid for the rest of the program. Its order is the order help
  // lists.
  static const std::vector<CommandSpec> commands = {
      {CommandKind::Help, "help", "help [COMMAND]", "list the commands, or explain one", 0, 1, ""},
      {CommandKind::Connect, "connect", "connect", "program the stream, open the command channel",
       0, 0, ""},
      {CommandKind::Disconnect, "disconnect", "disconnect", "stop acquisition, close the channel",
       0, 0, ""},
      {CommandKind::Status, "status", "status",
       "connection, camera, sensors, window, stream counters", 0, 0, ""},
      {CommandKind::Read, "read", "read NAME [ARGUMENT]",
       "read a camera word (nloop) or key (dcs.expo.time)", 1, 2,
       "NAME goes to the adapter unchanged: camera words (nloop, temperatures, cropping) or\n"
       "framework keys (dcs.expo.time, dcs.cred.zembo.humidity,\n"
       "dcs.cred.zembo.main.board.temperature). ARGUMENT is sent after the name."},
      {CommandKind::Write, "write", "write NAME VALUE",
       "write a parameter (camera name from the parameter map)", 2, -1,
       "VALUE is the rest of the line. Window keys take effect only through setup.\n"
       "write dcs.cred.cropping off returns to the full detector."},
      {CommandKind::Setup, "setup", "setup KEY=VALUE ...",
       "apply window keys and parameters as one setup", 1, -1,
       "Window keys: dcs.expo.win_start_x, dcs.expo.win_start_y, dcs.expo.win_width,\n"
       "dcs.expo.win_height (detector pixels from 1); a last digit 1 to 5 addresses another\n"
       "region (dcs.expo.win_width1). Other keys are written as parameters. Another\n"
       "dcs.expo.win_ key fails the setup before anything is sent; a key neither known to\n"
       "the framework nor in the configuration's parameters is written with a warning."},
      {CommandKind::Start, "start", "start", "start acquisition", 0, 0, ""},
      {CommandKind::Stop, "stop", "stop", "stop acquisition", 0, 0, ""},
      {CommandKind::Grab, "grab", "grab N", "receive N frames through recipes and publishers", 1, 1,
       "Starts acquisition for the grab when it is not running, and stops it after.\n"
       "Ctrl-C ends the grab early."},
      {CommandKind::Exec, "exec", "exec COMMAND [ARGS]",
       "special command (exec exec ptvib start, exec continue)", 1, -1,
       "COMMAND and ARGS go to the execution adapter: exec ptvib start|stop,\n"
       "exec redovacuum, reset overillumination, continue."},
      {CommandKind::Quit, "quit", "quit", "end the session (also exit, or Ctrl-D)", 0, 0, ""},
  };
  return commands;
}

const CommandSpec* FindCommand(std::string_view name) {
  // "exit" is rewritten to "quit" before the search, so it shares quit's entry rather than having
  // one of its own.
  if (name == "exit") {
    name = "quit";
  }
  for (const auto& entry : Commands()) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string NearestCommand(std::string_view word) {
  std::string best;
  // Starting at 3, only distances 0 to 2 count; the strict comparison lets the earliest command in
  // table order win a tie.
  std::size_t bestDistance = 3;
  for (const auto& entry : Commands()) {
    const std::size_t distance = EditDistance(word, entry.name);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = entry.name;
    }
  }
  return best;
}

std::string NearestName(std::string_view word, const std::vector<std::string>& names) {
  std::string best;
  // The limit grows with the word: 20 characters give 20/3 = 6, so up to 5 edits; 9 characters
  // give 3, so up to 2 edits.
  std::size_t bestDistance = std::max<std::size_t>(3, word.size() / 3);
  for (const auto& name : names) {
    const std::size_t distance = EditDistance(word, name);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = name;
    }
  }
  return best;
}

namespace {

constexpr std::string_view kWindowKeyPrefix = "dcs.expo.win_";
constexpr std::array<std::string_view, 4> kWindowKeys = {
    "dcs.expo.win_start_x", "dcs.expo.win_start_y", "dcs.expo.win_width", "dcs.expo.win_height"};
// Regions 0..5; the adapter reads the region from the key's last digit.
constexpr char kLastRegion = '5';

// Parameter keys the framework and the adapter give a meaning of their own.
constexpr std::array<std::string_view, 14> kFrameworkKeys = {
    "dcs.expo.time",
    "dcs.expo.mode",
    "dcs.expo.nb",
    "dcs.expo.bin_x",
    "dcs.expo.bin_y",
    "dcs.cred.cropping",
    "dcs.cred.croppingcolumns",
    "dcs.cred.croppingrows",
    "dcs.cred.nbreadworeset",
    "dcs.cred.nsamplepixel",
    "dcs.cred.nloop",
    "dcs.cred.sensibility",
    "dcs.cred.zembo.humidity",
    "dcs.cred.zembo.main.board.temperature",
};

}  // namespace

bool IsWindowKey(std::string_view key) {
  // A last digit 0 to 5 on a base window key is a region key, so "dcs.expo.win_width0" passes here
  // although KnownSetupKeys lists only the digits 1 to 5.
  if (!key.empty() && key.back() >= '0' && key.back() <= kLastRegion) {
    const std::string_view base = key.substr(0, key.size() - 1);
    if (std::find(kWindowKeys.begin(), kWindowKeys.end(), base) != kWindowKeys.end()) {
      return true;
    }
  }
  return std::find(kWindowKeys.begin(), kWindowKeys.end(), key) != kWindowKeys.end();
}

std::vector<std::string> KnownSetupKeys(const std::vector<std::string>& parameterNames) {
  std::vector<std::string> known;
  // Each of the 4 base keys comes with its 5 region forms, giving 24 window keys, followed by the
  // 14 framework keys and the parameter names; duplicates are not removed.
  for (const auto key : kWindowKeys) {
    known.emplace_back(key);
    for (char region = '1'; region <= kLastRegion; ++region) {
      known.push_back(std::string(key) + region);
    }
  }
  known.insert(known.end(), kFrameworkKeys.begin(), kFrameworkKeys.end());
  known.insert(known.end(), parameterNames.begin(), parameterNames.end());
  return known;
}

SetupKeyVerdict CheckSetupKey(std::string_view key, const std::vector<std::string>& known) {
  // A known key returns the default verdict: Kind::Known with an empty message.
  if (IsWindowKey(key) || std::find(known.begin(), known.end(), key) != known.end()) {
    return {};
  }
  // A key that looks like a window key was meant as one: the guess is among those.
  const bool looksLikeWindow = key.starts_with(kWindowKeyPrefix);
  std::vector<std::string> windowKeys;
  // The window keys are picked out of `known`, so a key with the window prefix is only ever
  // offered a window key as its guess.
  if (looksLikeWindow) {
    std::copy_if(known.begin(), known.end(), std::back_inserter(windowKeys),
                 [](const std::string& name) { return IsWindowKey(name); });
  }
  const std::string nearest = NearestName(key, looksLikeWindow ? windowKeys : known);
  std::string message = fmt::format("unknown key {}", key);
  if (!nearest.empty()) {
    message += fmt::format(": did you mean {}?", nearest);
  }
  return {looksLikeWindow ? SetupKeyVerdict::Kind::Refused : SetupKeyVerdict::Kind::Unknown,
          std::move(message)};
}

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      // A quote can open or close in the middle of a word: ab"c d"e gives the single word "abc
      // de".
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // inWord is set at the opening quote, so "" still yields an empty word.
      inWord = true;
    } else if (c == '#') {
      // '#' outside quotes ends the line even in mid-word: a#b gives "a".
      break;
    } else if (IsBlank(c)) {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) {
    throw std::invalid_argument(fmt::format("quote {} is not closed", quote));
  }
  if (inWord) {
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> SplitCommandList(std::string_view text) {
  std::vector<std::string> commands;
  char quote = 0;
  std::size_t begin = 0;
  auto take = [&](std::size_t end) {
    const auto piece = Trim(text.substr(begin, end - begin));
    if (!piece.empty()) {
      commands.emplace_back(piece);
    }
    begin = end + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes are tracked only so that ';' or LF inside them does not split; they stay in the
    // pieces for SplitWords to handle later.
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' || c == '\n') {
      take(i);
    }
  }
  // The last piece runs to the end of the text; setting begin past the end afterwards does no
  // harm, since take is not called again.
  take(text.size());
  return commands;
}

std::pair<std::string, std::string> ParseAssignment(std::string_view text) {
  const auto equals = text.find('=');
  // Only the first '=' splits: "a=b=c" gives "a" and "b=c", "k=" gives an empty value, and "=x" is
  // refused because its key would be empty.
  if (equals == std::string_view::npos || equals == 0) {
    throw std::invalid_argument(fmt::format("'{}' is not KEY=VALUE", text));
  }
  return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

int ParseFrameCount(std::string_view text) {
  long long value = 0;
  // The digit check rejects "", "+5" and "-1", which from_chars alone would not all refuse; a very
  // long run of digits fails with result_out_of_range.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > kMaxGrabFrames) {
    throw std::invalid_argument(
        fmt::format("'{}' is not a number of frames from 1 to {}", text, kMaxGrabFrames));
  }
  // The 1..kMaxGrabFrames bound makes this cast to int lossless.
  return static_cast<int>(value);
}

ParseResult ParseCommand(std::string_view line) {
  std::vector<std::string> words;
  try {
    words = SplitWords(line);
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, e.what()};
  }
  if (words.empty()) {
    // A blank or comment-only line gives no command and an empty error, so Ok() is true and the
    // caller skips it.
    return {};
  }
  const CommandSpec* entry = FindCommand(words.front());
  if (entry == nullptr) {
    const std::string nearest = NearestCommand(words.front());
    return {std::nullopt,
            nearest.empty()
                ? fmt::format("unknown command '{}' (try help)", words.front())
                : fmt::format("unknown command '{}'; did you mean {}?", words.front(), nearest)};
  }
  return Complete(*entry, std::move(words));
}

std::vector<ScriptLine> ScriptLines(std::string_view text) {
  std::vector<ScriptLine> lines;
  int number = 0;
  // Every line is counted, skipped ones included, so each number matches the line's place in the
  // script; '#' is only seen here as the first character after trimming, and later comments are
  // left to SplitWords.
  for (const auto line : Lines(text)) {
    ++number;
    const auto trimmed = Trim(line);
    if (!trimmed.empty() && trimmed.front() != '#') {
      lines.push_back({number, std::string(trimmed)});
    }
  }
  return lines;
}

int NextSeriesNumber(const std::vector<std::string>& fileNames) {
  constexpr std::string_view kPrefix = "grab-";
  int highest = 0;
  for (const auto& name : fileNames) {
    // A name shorter than the prefix compares unequal and is skipped.
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) {
      continue;
    }
    const char* begin = name.data() + kPrefix.size();
    const char* end = name.data() + name.size();
    int number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    // The digits must be followed by '.': "grab-007.fits" gives 7, while "grab-7" and
    // "grab-x.fits" are ignored. Capping below 1000000000 keeps highest + 1 within int.
    if (error == std::errc{} && stop != begin && stop != end && *stop == '.' && number > 0 &&
        number < 1000000000) {
      highest = std::max(highest, number);
    }
  }
  return highest + 1;
}

std::string SeriesName(int number) {
  // Padded to three digits: 7 gives "grab-007", and 1234 gives "grab-1234".
  return fmt::format("grab-{:03d}", number);
}

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tab and printable ASCII from 0x20 to 0x7E pass unchanged.
    if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // A byte below 0x80 that reaches this point is a C0 control or DEL, so it skips the UTF-8
    // check and is escaped.
    const std::size_t length = byte < 0x80 ? 0 : Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out += fmt::format("\\x{:02x}", byte);  // a C0 control, DEL or a stray byte
      ++i;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // C1
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string FormatValue(std::string_view name, std::string_view value) {
  const auto lines = Lines(value);
  // An empty value has no lines and prints as "name = " followed by a line feed.
  if (lines.size() <= 1) {
    return fmt::format("{} = {}\n", name,
                       VisibleText(lines.empty() ? std::string_view{} : lines.front()));
  }
  std::string text = fmt::format("{} =\n", name);
  for (const auto line : lines) {
    text += fmt::format("  {}\n", VisibleText(line));
  }
  return text;
}

std::string OneLine(std::string_view value) {
  std::string text;
  for (const auto line : Lines(value)) {
    const auto trimmed = Trim(line);
    if (!trimmed.empty()) {
      text += (text.empty() ? "" : "; ") + VisibleText(trimmed);
    }
  }
  return text;
}

std::string UnavailableText(std::string_view failure) {
  constexpr std::string_view kMarker = "unavailable: ";
  // Only a lead-in ("sensor unavailable: "): the camera's own words later on stay whole.
  if (const auto at = failure.find(kMarker);
      at != std::string_view::npos && failure.find(':') == at + kMarker.size() - 2) {
    failure.remove_prefix(at + kMarker.size());
  }
  return fmt::format("unavailable ({})", OneLine(failure));
}

std::string FormatProgress(std::size_t received, std::size_t wanted, double seconds) {
  // With no time elapsed, the rate is 0 rather than a division by zero.
  const double rate = seconds > 0.0 ? static_cast<double>(received) / seconds : 0.0;
  // received is right-aligned to the width of wanted, so the line keeps one width while it is
  // rewritten: wanted 100 shows " 37/100".
  return fmt::format("grab {:>{}}/{} frames  {:.1f} frames/s", received,
                     fmt::formatted_size("{}", wanted), wanted, rate);
}

std::string FormatGrabSummary(const GrabTally& tally) {
  const double rate =
      tally.seconds > 0.0 ? static_cast<double>(tally.received) / tally.seconds : 0.0;
  std::string text =
      fmt::format("grabbed {} frame{}", tally.received, tally.received == 1 ? "" : "s");
  // "of N" appears only for a short grab, and the frame size only once a frame has arrived.
  if (tally.received < tally.wanted) {
    text += fmt::format(" of {}", tally.wanted);
  }
  if (tally.received > 0) {
    text += fmt::format(" ({} x {} {})", tally.width, tally.height, tally.typeName);
  }
  return text + fmt::format(" in {:.2f} s: {:.1f} frames/s, {} dropped", tally.seconds, rate,
                            tally.dropped);
}

}  // namespace zembo::console

namespace zembo::console {

std::string FormatNoFrame(const NoFrameEvidence& e) {
  std::vector<std::string> facts;
  // The facts are joined by "; " below, so each one is written as a clause without a line end.
  facts.push_back(e.boxProblem.empty() ? fmt::format("the box answers on {}", e.boxEndpoint)
                                       : fmt::format("the box does not answer on {} ({})",
                                                     e.boxEndpoint, e.boxProblem));
  // Timing is mentioned only when the adapter can tell it: nullopt means unknown, a positive
  // period means running, and anything else means stopped.
  if (e.timingKnown) {
    if (!e.timingPeriod) {
      facts.emplace_back("the timing unit's state is unknown (its last programming failed)");
    } else if (*e.timingPeriod > 0.0) {
      facts.push_back(fmt::format("the timing unit runs, one frame every {:g} s", *e.timingPeriod));
    } else {
      facts.emplace_back(
          "the timing unit is not running (an exposure time starts it: write dcs.expo.time "
          "SECONDS)");
    }
  }
  // Only one datagram fact is given: the box's datagrams take precedence over those of other
  // senders, which take precedence over none at all.
  if (e.boxDatagrams > 0) {
    facts.push_back(fmt::format(
        "{} datagrams from the box arrived but no frame completed (status shows why frames "
        "were dropped)",
        e.boxDatagrams));
  } else if (e.foreignDatagrams > 0) {
    facts.push_back(
        fmt::format("no datagram from the box reached port {}, but {} from another sender ({})",
                    e.streamPort, e.foreignDatagrams, e.firstForeignSender));
  } else {
    facts.push_back(fmt::format("no datagram reached port {}", e.streamPort));
  }
  std::string text =
      fmt::format("no frame within {:g} s after {} of {}: ", e.timeout, e.received, e.wanted);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    text += (i == 0 ? "" : "; ") + facts[i];
  }
  return text;
}

}  // namespace zembo::console
