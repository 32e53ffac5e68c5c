// The interactive console's line reader: GNU readline for editing, history and completion.

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "console/console.h"
#include "console/sessionSignals.h"

namespace zembo::console {

namespace {

// Lines kept in the history file between sessions.
constexpr int kHistoryLines = 1000;

// readline keeps its state in globals, so the generator walks the command table by index.
char* NextCommandName(const char* text, int state) {
  static std::size_t index = 0;
  if (state == 0) {
    index = 0;
  }
  const auto& commands = Commands();
  const std::size_t length = std::strlen(text);
  while (index < commands.size()) {
    const auto name = commands[index++].name;
    if (name.compare(0, length, text) == 0) {
      // readline frees what it is given with free().
      char* copy = static_cast<char*>(std::malloc(name.size() + 1));
      if (copy != nullptr) {
        std::memcpy(copy, name.data(), name.size());
        copy[name.size()] = '\0';
      }
      return copy;
    }
  }
  return nullptr;
}

char** CompleteCommandName(const char* text, int start, int /*end*/) {
  rl_attempted_completion_over = 1;  // no file names as a fallback
  if (start != 0) {
    return nullptr;
  }
  return rl_completion_matches(text, NextCommandName);
}

// A line from readline, freed with free() as readline allocated it.
struct FreeLine {
  void operator()(char* line) const { std::free(line); }
};

// What readline's callback interface hands over: the line, or nothing at the end of the input.
struct Handed {
  bool done = false;
  std::unique_ptr<char, FreeLine> line;
};
Handed handed;  // readline keeps its state in globals; the handler can only reach one too

void OnLine(char* line) {
  handed.done = true;
  handed.line.reset(line);
  rl_callback_handler_remove();  // no prompt until the next ReadLine: the command runs first
}

// The longest single wait for a key; the signal descriptor wakes it sooner.
constexpr int kPollMilliseconds = 1000;

// Waits for input on `descriptor` or a signal; true when there is something to read (or the
// input's end).
bool WaitForInput(int descriptor = STDIN_FILENO) {
  pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {SignalDescriptor(), POLLIN, 0}};
  const nfds_t count = descriptors[1].fd >= 0 ? 2 : 1;
  if (::poll(descriptors, count, kPollMilliseconds) <= 0) {
    return false;
  }
  if (count == 2 && (descriptors[1].revents & POLLIN) != 0) {
    DrainSignalDescriptor();
  }
  return (descriptors[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

class TerminalReader : public LineReader {
 public:
  TerminalReader(std::string promptText, std::string historyPath)
      : prompt(std::move(promptText)), historyFile(std::move(historyPath)) {
    rl_readline_name = "zemboctl";
    rl_attempted_completion_function = CompleteCommandName;
    // The session's handlers see the signals; readline is told what to do about them.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 1;
    using_history();
    stifle_history(kHistoryLines);
    // A missing file is a first session: it is created now, so that each line can be added.
    if (!historyFile.empty() && read_history(historyFile.c_str()) != 0) {
      write_history(historyFile.c_str());
    }
  }
  ~TerminalReader() override {
    clear_history();
    rl_attempted_completion_function = nullptr;
  }

  std::optional<std::string> ReadLine() override {
    TakeInterrupt();  // a Ctrl-C during the last command has done its work
    handed = Handed{};
    rl_callback_handler_install(prompt.c_str(), OnLine);
    while (!handed.done) {
      if (TerminationSignal() != 0) {
        Abandon();
        return std::nullopt;
      }
      if (TakeInterrupt()) {
        FreshPrompt();
      }
      if (WaitForInput() && TerminationSignal() == 0 && !InterruptPending()) {
        rl_callback_read_char();
      }
    }
    if (!handed.line) {
      return std::nullopt;
    }
    std::string text(handed.line.get());
    handed.line.reset();
    Remember(text);
    return text;
  }

 private:
  // Ctrl-C, as shells do it: the line typed so far goes, a new prompt comes on a new line.
  void FreshPrompt() {
    rl_free_line_state();
    rl_callback_sigcleanup();
    rl_replace_line("", 0);
    rl_point = 0;
    rl_mark = 0;
    std::fputs("^C\n", rl_outstream != nullptr ? rl_outstream : stdout);
    rl_on_new_line();
    rl_redisplay();
  }

  // The input ends on a signal: the terminal gets its modes back, the cursor a line of its own.
  void Abandon() {
    rl_free_line_state();
    rl_callback_sigcleanup();
    rl_callback_handler_remove();
    std::fputs("\n", rl_outstream != nullptr ? rl_outstream : stdout);
    std::fflush(rl_outstream != nullptr ? rl_outstream : stdout);
  }

  // Into the history and its file at once, so that no way of ending the session loses it.
  void Remember(const std::string& text) {
    const HIST_ENTRY* last =
        history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (text.find_first_not_of(" \t") == std::string::npos ||
        (last != nullptr && text == last->line)) {
      return;
    }
    add_history(text.c_str());
    if (!historyFile.empty()) {
      append_history(1, historyFile.c_str());
      history_truncate_file(historyFile.c_str(), kHistoryLines);
    }
  }

  const std::string prompt;
  const std::string historyFile;
};

// Standard input from a pipe or a file: each line is handed over as soon as its end arrives. It
// reads the descriptor itself, waiting in poll beside the session's signal descriptor, so that
// SIGTERM, SIGHUP or Ctrl-C end a wait for the next command rather than wait for its line.
class StreamReader : public LineReader {
 public:
  explicit StreamReader(int inputDescriptor) : descriptor(inputDescriptor) {}

  std::optional<std::string> ReadLine() override {
    std::string line;
    for (;;) {
      if (next == filled && !Fill()) {
        if (line.empty()) {
          return std::nullopt;
        }
        break;  // a last line without its line end, or a signal
      }
      const char c = buffer[next++];
      if (c == '\n') {
        break;
      }
      if (line.size() >= kMaxInputLine) {
        throw std::length_error(fmt::format("line longer than {} characters", kMaxInputLine));
      }
      line += c;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }

 private:
  // Reads what has arrived; false at the end of the input, on a read error or on a signal.
  bool Fill() {
    for (;;) {
      if (TerminationSignal() != 0 || InterruptPending()) {
        return false;
      }
      if (!WaitForInput(descriptor)) {
        continue;
      }
      const ssize_t n = ::read(descriptor, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      next = 0;
      filled = static_cast<std::size_t>(n);
      return true;
    }
  }

  const int descriptor;
  std::array<char, 4096> buffer{};
  std::size_t next = 0;
  std::size_t filled = 0;
};

}  // namespace

std::unique_ptr<LineReader> MakeStreamReader(int descriptor) {
  return std::make_unique<StreamReader>(descriptor);
}

int RunPiped(Console& console, LineReader& reader, std::ostream& out, std::ostream& err,
             std::string_view origin) {
  for (int number = 1; !console.QuitRequested(); ++number) {
    if (const int signal = TerminationSignal(); signal != 0) {
      return SignalExitStatus(signal);
    }
    if (TakeInterrupt()) {
      return SignalExitStatus(SIGINT);
    }
    std::optional<std::string> line;
    ParseResult parsed;
    try {
      line = reader.ReadLine();
      if (!line) {
        break;  // the end of the input, or a signal
      }
      parsed = ParseCommand(*line);
    } catch (const std::length_error& e) {
      parsed.error = e.what();
    }
    if (!parsed.Ok()) {
      err << fmt::format("{}:{}: {}\n", origin, number, parsed.error);
      err.flush();
      return 2;
    }
    if (!parsed.command) {
      continue;  // blank or a comment
    }
    out << "> " << *line << "\n";
    const bool ran = console.Run(*parsed.command, fmt::format("{}:{}", origin, number));
    if (const int signal = TerminationSignal(); signal != 0) {
      return SignalExitStatus(signal);
    }
    if (!ran) {
      return 1;
    }
  }
  if (const int signal = TerminationSignal(); signal != 0) {
    return SignalExitStatus(signal);
  }
  return TakeInterrupt() ? SignalExitStatus(SIGINT) : 0;
}

std::unique_ptr<LineReader> MakeTerminalReader(const std::string& prompt,
                                               const std::string& historyFile) {
  return std::make_unique<TerminalReader>(prompt, historyFile);
}

}  // namespace zembo::console
