// The interactive console's line reader: GNU readline for editing, history and completion.

#include <readline/history.h>
#include <readline/readline.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "console/console.h"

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

class TerminalReader : public LineReader {
 public:
  TerminalReader(std::string promptText, std::string historyPath)
      : prompt(std::move(promptText)), historyFile(std::move(historyPath)) {
    rl_readline_name = "zemboctl";
    rl_attempted_completion_function = CompleteCommandName;
    using_history();
    stifle_history(kHistoryLines);
    if (!historyFile.empty()) {
      read_history(historyFile.c_str());  // a missing file is a first session
    }
  }
  ~TerminalReader() override {
    if (!historyFile.empty()) {
      write_history(historyFile.c_str());
    }
    clear_history();
    rl_attempted_completion_function = nullptr;
  }

  std::optional<std::string> ReadLine() override {
    const std::unique_ptr<char, FreeLine> line(readline(prompt.c_str()));
    if (!line) {
      return std::nullopt;
    }
    std::string text(line.get());
    const HIST_ENTRY* last =
        history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (text.find_first_not_of(" \t") != std::string::npos &&
        (last == nullptr || text != last->line)) {
      add_history(text.c_str());
    }
    return text;
  }

 private:
  const std::string prompt;
  const std::string historyFile;
};

// Standard input from a pipe or a file: each line is handed over as soon as its end arrives.
class StreamReader : public LineReader {
 public:
  explicit StreamReader(std::istream& input) : in(input) {}

  std::optional<std::string> ReadLine() override {
    std::streambuf* buffer = in.rdbuf();
    std::string line;
    for (;;) {
      const auto next = buffer->sbumpc();
      if (next == std::char_traits<char>::eof()) {
        if (line.empty()) {
          return std::nullopt;
        }
        break;  // a last line without its line end
      }
      const char c = std::char_traits<char>::to_char_type(next);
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
  std::istream& in;
};

}  // namespace

std::unique_ptr<LineReader> MakeStreamReader(std::istream& in) {
  return std::make_unique<StreamReader>(in);
}

int RunPiped(Console& console, LineReader& reader, std::ostream& out, std::ostream& err,
             std::string_view origin) {
  for (int number = 1; !console.QuitRequested(); ++number) {
    std::optional<std::string> line;
    ParseResult parsed;
    try {
      line = reader.ReadLine();
      if (!line) {
        return 0;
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
    if (!console.Run(*parsed.command, fmt::format("{}:{}", origin, number))) {
      return 1;
    }
  }
  return 0;
}

std::unique_ptr<LineReader> MakeTerminalReader(const std::string& prompt,
                                               const std::string& historyFile) {
  return std::make_unique<TerminalReader>(prompt, historyFile);
}

}  // namespace zembo::console
