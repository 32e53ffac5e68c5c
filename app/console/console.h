#pragma once
// The application's command console: runs commands typed at a prompt, given with -c or read
// from a script, against the adapter the application drives. Every command reaches the device
// through the adapters' hooks, as the framework's own machinery would call them.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/consoleText.h"
#include "hvl/tcr/common/comAdptBase.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/execAdptBase.h"
#include "hvl/tcr/common/publishers.h"
#include "hvl/tcr/common/recipes.h"
#include "hvl/tcr/common/series.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "settings/settings.h"

namespace hvl::tcr::common {
class ComAdptVrex;
}

namespace zembo::console {

// The console drives the framework's adapters and plug-ins through their own types.
using namespace hvl::tcr::common;

/// Where the console writes and how.
struct ConsoleIo {
  std::ostream& out;
  std::ostream& err;
  bool progress = false;   // a progress line while grabbing (standard output is a terminal)
  bool relayLogs = false;  // log records of a command are shown as console lines only
};

/// The recipes and publishers every grabbed frame goes through, in order.
struct Plugins {
  std::vector<std::shared_ptr<RecipeBase>> recipes;
  std::vector<std::shared_ptr<PubBase>> publishers;
};

/// The one-line text of the exception being handled: the framework exception's message, or
/// the standard exception's text with a word on what kind of error it is. Only inside a catch.
std::string CurrentFailure();

class LogRelay;

class Console {
 public:
  Console(ComAdptBase& comAdapter, ExecAdptBase* execAdapter,
          ApplicationSettings applicationSettings, Plugins pipeline, ConsoleIo consoleIo);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Runs one command. A failure is reported as one line on the error stream,
  /// "<where>: <command>: <reason>", and gives false; nothing escapes. Errors that the
  /// adapters only log while the command runs count as its failure.
  bool Run(const Command& command, std::string_view where);
  /// True once quit has run.
  bool QuitRequested() const { return quit; }
  /// Ends the session: stops an acquisition that is still running and, when asked, disconnects
  /// the camera.
  void Finish(bool disconnect = false);

 private:
  void Dispatch(const Command& command);
  void Help(const Command& command);
  void Connect();
  void Disconnect();
  void Status();
  void Read(const Command& command);
  void Write(const Command& command);
  void ApplySetup(const Command& command);
  void Start();
  void Stop();
  void Grab(const Command& command);
  void Exec(const Command& command);

  bool Connected();
  ComAdptVrex* Streaming() const;
  void StreamStatus(std::vector<std::pair<std::string, std::string>>& rows);
  SeriesInfo BeginSeries(std::size_t frames);
  std::string ReceiveSeries(GrabTally& tally);
  /// Why no frame came, as far as the box, the timing unit and the receiver's counts tell.
  std::string NoFrameText(const GrabTally& tally, const ReceiverStatistics& before);
  std::vector<std::string> EndSeries(std::string& failure);

  ComAdptBase& adapter;
  ExecAdptBase* exec;
  const ApplicationSettings settings;
  const Plugins plugins;
  ConsoleIo io;
  std::unique_ptr<LogRelay> relay;
  bool quit = false;
  std::optional<std::pair<std::string, std::string>> lastWindowStart;  // of the last frame
};

/// A command ready to run, with where it came from ("demo.zcl:7", "-c:2") and its text.
struct PreparedCommand {
  std::string where;
  std::string text;
  Command command;
};

/// Turns script text (one command per line, '#' comments) into commands. Throws
/// std::invalid_argument naming "<origin>:<line>" and the problem for a line that is not a
/// command.
std::vector<PreparedCommand> PrepareScript(std::string_view text, std::string_view origin);
/// The same for -c texts: commands separated by ';', numbered across all texts.
std::vector<PreparedCommand> PrepareCommandTexts(const std::vector<std::string>& texts);

/// Runs the commands in order, each echoed first as "> <text>"; stops at the first failure.
/// 0 when all ran (or quit came first), 1 after a failure, 128 + the signal's number when
/// SIGTERM or SIGHUP came, or Ctrl-C outside a grab (a grab it ends has failed).
int RunBatch(Console& console, const std::vector<PreparedCommand>& commands, std::ostream& out);

/// Supplies the lines of an interactive session.
class LineReader {
 public:
  virtual ~LineReader() = default;
  /// The next line, or nullopt at the end of the input.
  virtual std::optional<std::string> ReadLine() = 0;
};

/// A terminal reader with line editing, history (kept in `historyFile` when not empty, saved
/// line by line) and completion of command names. Ctrl-C drops the line being typed and shows
/// a fresh prompt; SIGTERM and SIGHUP end the input.
std::unique_ptr<LineReader> MakeTerminalReader(const std::string& prompt,
                                               const std::string& historyFile);

/// A reader of the lines of `descriptor` (standard input that is not a terminal), each returned
/// as soon as its line end arrives; a session signal ends the wait for the next line. Throws
/// std::length_error for a line beyond kMaxInputLine.
std::unique_ptr<LineReader> MakeStreamReader(int descriptor);
/// Longest line a stream reader takes.
inline constexpr std::size_t kMaxInputLine = 64 * 1024;

/// Runs each line of `reader` as it arrives, so that a program writing one command and waiting
/// for its answer gets it: echoed first as "> <text>", as RunBatch does. Ends at quit or the end
/// of the input (0), at the first failing command (1), at a line that is not a command,
/// reported on `err` as "<origin>:<line>: <problem>" (2), or at a signal (128 + its number).
int RunPiped(Console& console, LineReader& reader, std::ostream& out, std::ostream& err,
             std::string_view origin);

/// Reads lines until quit, the end of the input (Ctrl-D), SIGTERM or SIGHUP. A line that does
/// not parse or a command that fails is reported and the session goes on. 0, or 128 + the
/// signal's number after a signal.
int RunInteractive(Console& console, LineReader& reader, std::ostream& err);

}  // namespace zembo::console
