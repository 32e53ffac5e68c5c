#pragma once
// Text handling of the application's command console: command lines, KEY=VALUE pairs, scripts,
// and the lines the console prints. Pure functions: no I/O, no logging.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/options.h"

namespace zembo::console {

enum class CommandKind {
  Help,
  Connect,
  Disconnect,
  Status,
  Read,
  Write,
  Setup,
  Start,
  Stop,
  Grab,
  Exec,
  Quit,
};

/// A console command with its arguments checked.
struct Command {
  CommandKind kind = CommandKind::Help;
  std::string name;                                              // the command word as typed
  std::vector<std::string> words;                                // the words after the command word
  std::vector<std::pair<std::string, std::string>> assignments;  // setup: KEY=VALUE pairs
  int count = 0;                                                 // grab: frames

  /// The words from `first` on, joined by one blank.
  std::string Rest(std::size_t first) const;
};

/// A command's description: name, usage, one line of help and how many words it takes.
struct CommandSpec {
  CommandKind kind;
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  int minWords;
  int maxWords;              // -1: no limit
  std::string_view details;  // more for "help COMMAND" ("" = none)
};

/// Every command, in the order help lists them.
const std::vector<CommandSpec>& Commands();
/// The command called `name` (exact word; "exit" is quit), or nullptr.
const CommandSpec* FindCommand(std::string_view name);
/// The command name nearest to a mistyped word (at most two edits away), or "".
std::string NearestCommand(std::string_view word);

/// The name of `names` nearest to a mistyped `word`: fewer than three edits away, or than a
/// third of the word's length for a long one; "" when none is that near.
std::string NearestName(std::string_view word, const std::vector<std::string>& names);

/// True for a window setup key: dcs.expo.win_start_x, dcs.expo.win_start_y, dcs.expo.win_width
/// or dcs.expo.win_height, alone (region 0) or with a last digit 0..5 naming the region.
bool IsWindowKey(std::string_view key);

/// Every setup key the console knows: the window keys, the framework's parameter keys and
/// `parameterNames`, those of the configuration's parameter map.
std::vector<std::string> KnownSetupKeys(const std::vector<std::string>& parameterNames);

/// How a setup key stands against the known keys.
struct SetupKeyVerdict {
  enum class Kind { Known, Unknown, Refused };
  Kind kind = Kind::Known;
  std::string message;  // Unknown, Refused: "unknown key K: did you mean N?"
};
/// A known key passes. A key that looks like a window key ("dcs.expo.win_...") but is none is
/// refused: the adapter would drop it without a word. Any other key is unknown, to be warned
/// about: the camera may still take it under that name.
SetupKeyVerdict CheckSetupKey(std::string_view key, const std::vector<std::string>& known);

/// The words of a line, split at blanks and tabs. Single or double quotes group blanks into a
/// word and are dropped; "" is an empty word. A '#' outside quotes starts a comment that runs to
/// the end of the line. Throws std::invalid_argument for a quote left open.
std::vector<std::string> SplitWords(std::string_view line);

/// The commands of a -c text: split at ';' outside quotes, trimmed, empty pieces dropped.
std::vector<std::string> SplitCommandList(std::string_view text);

/// "KEY=VALUE" split at the first '='; the value may be empty, the key may not. Throws
/// std::invalid_argument naming the text otherwise.
std::pair<std::string, std::string> ParseAssignment(std::string_view text);

/// Largest number of frames one grab takes.
inline constexpr int kMaxGrabFrames = 1000000;
/// A frame count: decimal digits only, 1 to kMaxGrabFrames. Throws std::invalid_argument.
int ParseFrameCount(std::string_view text);

/// The outcome of parsing one command line: a command, nothing (blank or comment), or an error.
struct ParseResult {
  std::optional<Command> command;
  std::string error;
  bool Ok() const { return error.empty(); }
};
ParseResult ParseCommand(std::string_view line);

/// A line of a script that holds something besides blanks and a comment.
struct ScriptLine {
  int number;  // from 1
  std::string text;
};
/// Splits a script into lines (LF or CRLF) and keeps those with a command, numbered.
std::vector<ScriptLine> ScriptLines(std::string_view text);

/// The number the next series of files takes in a folder that holds `fileNames`: one more than
/// the highest N of any name "grab-N.<extension>", 1 when there is none.
int NextSeriesNumber(const std::vector<std::string>& fileNames);
/// "grab-001" for 1; more digits when needed.
std::string SeriesName(int number);

/// The text with what a terminal would act on made visible, for text from the camera, the box or
/// the adapters: C0 controls but the tab, DEL and bytes that are not UTF-8 as "\xHH", C1
/// controls as "\u00HH". Other UTF-8 ("°C") stays as it is.
std::string VisibleText(std::string_view text);
/// "name = value", or for a value of several lines (LF or CRLF) "name =" and each line
/// indented by two blanks; each line as VisibleText shows it. Always ends with a line feed.
std::string FormatValue(std::string_view name, std::string_view value);
/// The lines of a value joined by "; " (empty lines dropped), as VisibleText shows them: one
/// line for a status table, a warning or an error.
std::string OneLine(std::string_view value);
/// The row of a status entry whose read failed: "unavailable (REASON)", where a failure that
/// begins "... unavailable: REASON" gives only its reason.
std::string UnavailableText(std::string_view failure);

/// "grab  37/100 frames  98.7 frames/s": the progress line, without line end.
std::string FormatProgress(std::size_t received, std::size_t wanted, double seconds);

/// What one grab did, for its summary line.
struct GrabTally {
  std::size_t wanted = 0;
  std::size_t received = 0;
  double seconds = 0.0;       // from the first wait to the last frame
  std::uint64_t dropped = 0;  // frames the receiver dropped during the grab
  int width = 0;
  int height = 0;
  std::string typeName;
};
/// "grabbed 100 frames of 256 x 128 UInt16 in 1.02 s: 98.0 frames/s, 0 dropped".
std::string FormatGrabSummary(const GrabTally& tally);

/// What is known when a grab gets no frame in time.
struct NoFrameEvidence {
  double timeout = 0.0;  // seconds waited
  std::size_t received = 0;
  std::size_t wanted = 0;
  std::string boxEndpoint;             // "host:port" probed
  std::string boxProblem;              // why it did not answer; "" when it did
  bool timingKnown = false;            // the adapter can tell the timing unit's state
  std::optional<double> timingPeriod;  // seconds; 0 = disabled; nullopt = unknown
  std::uint64_t boxDatagrams = 0;      // from the box, during the grab
  std::uint64_t foreignDatagrams = 0;  // from other senders, during the grab
  std::string firstForeignSender;      // "address:port"
  int streamPort = 0;                  // where the stream is received
};
/// "no frame within 5 s after 0 of 10: the box answers on ...; the timing unit ...; no
/// datagram reached port ...": what is known, so that the cause can be told apart.
std::string FormatNoFrame(const NoFrameEvidence& evidence);

}  // namespace zembo::console
