/*
 * Runs console commands against the framework's adapter and decides, for each command, whether it
 * failed. Console::Run drains the LogRelay before and after Dispatch. Records left from between
 * commands are only shown; those logged during the command become its failure (errors) or its
 * warning lines. CurrentFailure turns whatever Dispatch threw into text. PrepareScript and
 * PrepareCommandTexts parse all input up front into PreparedCommand entries tagged with their
 * origin, which RunBatch runs in order; RunInteractive parses and runs one line at a time and goes
 * on past failures.
 */
#include "console/console.h"

#include "console/sessionSignals.h"

#include <fmt/format.h>
#include <log4cplus/logger.h>

#include <signal.h>

#include <algorithm>
#include <exception>
#include <ostream>
#include <stdexcept>

#include "hvl/tcr/common/comAdptVrex.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "hvl/tcr/common/logger.h"

namespace zembo::console {

// Collects what the framework's loggers record while the console runs. When `exclusive`, the
// records reach only the console, which shows warnings and errors as lines of its own instead
// of timestamped log lines; otherwise the configured appenders see them as well.
class LogRelay {
 public:
  // The capture level is fixed from the logger's current state before additivity changes:
  // exclusive mode captures from WARN up; otherwise CaptureLevel keeps what was enabled. Turning
  // additivity off stops records from reaching the appenders of ancestor loggers.
  explicit LogRelay(bool consoleOnly)
      : exclusive(consoleOnly),
        capture("hvl.tcr", consoleOnly ? log4cplus::WARN_LOG_LEVEL : CaptureLevel()) {
    if (consoleOnly) {
      previousAdditivity = Logger().getAdditivity();
      Logger().setAdditivity(false);
    }
  }
  // Only an exclusive relay changed additivity, so only it puts back the saved value.
  ~LogRelay() {
    if (exclusive) {
      Logger().setAdditivity(previousAdditivity);
    }
  }
  LogRelay(const LogRelay&) = delete;
  LogRelay& operator=(const LogRelay&) = delete;

  // Clearing after the copy hands each record out once; Run depends on this to tell records made
  // before a command from those made during it.
  std::vector<LogRecord> Take() {
    auto records = capture.Records();
    capture.Clear();
    return records;
  }

  const bool exclusive;

 private:
  // The capture sets its logger's level: keep everything enabled that was, and errors always.
  static log4cplus::LogLevel CaptureLevel() {
    // Example: with the chain at INFO, min(INFO, ERROR) is INFO, so nothing enabled is lost; with
    // it at FATAL or OFF the result is ERROR, so errors are still captured and can fail a command.
    return std::min(Logger().getChainedLogLevel(), log4cplus::ERROR_LOG_LEVEL);
  }

  LogCapture capture;
  bool previousAdditivity = true;
};

// Must run inside a catch block: the bare rethrow re-raises the exception being handled so the
// handlers below can classify it, and with none active it calls std::terminate. The two specific
// standard exceptions come before std::exception so they get their prefix.
std::string CurrentFailure() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::invalid_argument& e) {
    return fmt::format("invalid value ({})", e.what());
  } catch (const std::out_of_range& e) {
    return fmt::format("value out of range ({})", e.what());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Console::Console(ComAdptBase& comAdapter, ExecAdptBase* execAdapter,
                 ApplicationSettings applicationSettings, Plugins pipeline, ConsoleIo consoleIo)
    : adapter(comAdapter),
      exec(execAdapter),
      settings(std::move(applicationSettings)),
      plugins(std::move(pipeline)),
      io(consoleIo),
      relay(std::make_unique<LogRelay>(consoleIo.relayLogs)) {}

// Defined here, where LogRelay is a complete type, so the unique_ptr can destroy it.
Console::~Console() = default;

bool Console::Run(const Command& command, std::string_view where) {
  // Records from between two commands (a receiver thread, say) are shown, not blamed on this one.
  for (const auto& record : relay->Take()) {
    // Leftovers are printed only in exclusive mode; otherwise the configured appenders have
    // already shown them.
    if (relay->exclusive && record.level >= log4cplus::WARN_LOG_LEVEL) {
      io.err << "warning: " << OneLine(record.message) << "\n";
    }
  }
  std::string failure;
  try {
    Dispatch(command);
  } catch (...) {
    failure = CurrentFailure();
  }
  std::string errors;
  std::vector<std::string> warnings;
  // Records taken now were made while the command ran: errors are joined with "; " and warnings
  // are kept aside.
  for (const auto& record : relay->Take()) {
    if (record.level >= log4cplus::ERROR_LOG_LEVEL) {
      errors += (errors.empty() ? "" : "; ") + OneLine(record.message);
    } else if (record.level >= log4cplus::WARN_LOG_LEVEL) {
      warnings.push_back(OneLine(record.message));
    }
  }
  // A thrown exception takes precedence: a command that threw "timeout" and also logged an error
  // reports only "timeout".
  if (failure.empty()) {
    failure = errors;
  }
  failure = OneLine(failure);
  // Standard output is flushed before the error stream is written, so the two stay in order on a
  // shared terminal.
  io.out.flush();
  if (failure.empty()) {
    // A failure says it all; warnings count only on their own.
    for (const auto& warning : warnings) {
      if (relay->exclusive) {
        io.err << "warning: " << warning << "\n";
      }
    }
    return true;
  }
  // Example: where "demo.zcl:7", command "read" and failure "timeout" print "demo.zcl:7: read:
  // timeout".
  io.err << where << ": " << command.name << ": " << failure << "\n";
  io.err.flush();
  return false;
}

void Console::Dispatch(const Command& command) {
  switch (command.kind) {
    case CommandKind::Help:
      return Help(command);
    case CommandKind::Connect:
      return Connect();
    case CommandKind::Disconnect:
      return Disconnect();
    case CommandKind::Status:
      return Status();
    case CommandKind::Read:
      return Read(command);
    case CommandKind::Write:
      return Write(command);
    case CommandKind::Setup:
      return ApplySetup(command);
    case CommandKind::Start:
      return Start();
    case CommandKind::Stop:
      return Stop();
    case CommandKind::Grab:
      return Grab(command);
    case CommandKind::Exec:
      return Exec(command);
    case CommandKind::Quit:
      // Quit only sets the flag; the batch and interactive loops read it through QuitRequested
      // after Run.
      quit = true;
      return;
  }
}

// Both steps go through Run, so a failure is reported as an "end of session" line instead of
// throwing; stop runs before disconnect.
void Console::Finish(bool disconnect) {
  ComAdptVrex* stream = Streaming();
  // Only a streaming adapter can tell whether it is acquiring; for any other adapter no stop is
  // sent.
  if (stream != nullptr && stream->IsAcquiring()) {
    Command stop;
    stop.kind = CommandKind::Stop;
    stop.name = "stop";
    Run(stop, "end of session");
  }
  if (disconnect && Connected()) {
    Command command;
    command.kind = CommandKind::Disconnect;
    command.name = "disconnect";
    Run(command, "end of session");
  }
}

ComAdptVrex* Console::Streaming() const {
  // Null when the adapter is not a ComAdptVrex; every caller treats that as having no stream.
  return dynamic_cast<ComAdptVrex*>(&adapter);
}

// Every line is parsed before any command runs, so one bad line throws and none of the script is
// returned to run.
std::vector<PreparedCommand> PrepareScript(std::string_view text, std::string_view origin) {
  std::vector<PreparedCommand> commands;
  for (const auto& line : ScriptLines(text)) {
    const std::string where = fmt::format("{}:{}", origin, line.number);
    auto parsed = ParseCommand(line.text);
    if (!parsed.Ok()) {
      throw std::invalid_argument(fmt::format("{}: {}", where, parsed.error));
    }
    // A line that parses without a command is skipped, but its number has already been used in
    // where.
    if (parsed.command) {
      commands.push_back({where, line.text, std::move(*parsed.command)});
    }
  }
  return commands;
}

std::vector<PreparedCommand> PrepareCommandTexts(const std::vector<std::string>& texts) {
  std::vector<PreparedCommand> commands;
  // Numbering runs across all texts and counts every piece: texts "a;b" and "c" give -c:1, -c:2
  // and -c:3.
  int number = 0;
  for (const auto& text : texts) {
    for (const auto& piece : SplitCommandList(text)) {
      const std::string where = fmt::format("-c:{}", ++number);
      auto parsed = ParseCommand(piece);
      if (!parsed.Ok()) {
        throw std::invalid_argument(fmt::format("{}: {}", where, parsed.error));
      }
      if (parsed.command) {
        commands.push_back({where, piece, std::move(*parsed.command)});
      }
    }
  }
  return commands;
}

int RunBatch(Console& console, const std::vector<PreparedCommand>& commands, std::ostream& out) {
  for (const auto& prepared : commands) {
    // Signals are checked again after Run, so a termination signal that arrives during a command
    // decides the exit status rather than the command's own result.
    if (const int signal = TerminationSignal(); signal != 0) {
      return SignalExitStatus(signal);
    }
    if (TakeInterrupt()) {
      return SignalExitStatus(SIGINT);
    }
    out << "> " << prepared.text << "\n";
    const bool ran = console.Run(prepared.command, prepared.where);
    if (const int signal = TerminationSignal(); signal != 0) {
      return SignalExitStatus(signal);
    }
    if (!ran) {
      return 1;
    }
    if (console.QuitRequested()) {
      break;
    }
  }
  // An interrupt still pending after the last command gives SIGINT's status rather than 0.
  return TakeInterrupt() ? SignalExitStatus(SIGINT) : 0;
}

int RunInteractive(Console& console, LineReader& reader, std::ostream& err) {
  // Run's result is ignored: a failing command is reported by Run and the session goes on; only
  // quit, end of input or a termination signal ends the loop.
  while (!console.QuitRequested() && TerminationSignal() == 0) {
    const auto line = reader.ReadLine();
    if (!line) {
      break;  // readline has moved to a new line itself
    }
    const auto parsed = ParseCommand(*line);
    if (!parsed.Ok()) {
      err << "error: " << parsed.error << "\n";
      err.flush();
    } else if (parsed.command) {
      // Failures are reported as "error: <command>: <reason>".
      console.Run(*parsed.command, "error");
    }
  }
  const int signal = TerminationSignal();
  return signal == 0 ? 0 : SignalExitStatus(signal);
}

}  // namespace zembo::console
