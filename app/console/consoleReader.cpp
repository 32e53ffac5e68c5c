// The interactive console's line reader: GNU readline for editing, history and completion.

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdlib>
#include <cstring>
#include <memory>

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

}  // namespace

std::unique_ptr<LineReader> MakeTerminalReader(const std::string& prompt,
                                               const std::string& historyFile) {
  return std::make_unique<TerminalReader>(prompt, historyFile);
}

}  // namespace zembo::console
