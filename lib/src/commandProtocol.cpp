/*
 * Text helpers for a line-based camera protocol. A command goes out with one trailing newline. A
 * reply counts as complete once kCameraPrompt appears after at least one other byte. It counts as
 * positive when it contains "OK". The prompt is then stripped, and the value is taken after the
 * first colon with the surrounding whitespace trimmed.
 */
#include "kivex/zembo/commandProtocol.h"

#include <cctype>

namespace kivex::zembo {

std::string FormCommandLine(std::string_view command) {
  std::string line(command);
  line.push_back('\n');
  return line;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSetCommand(std::string_view command) {
  return command.substr(0, 4) == "set ";
}

bool ReplyIsOk(std::string_view reply) {
  // The match may be anywhere in the reply, not only at its start.
  return reply.find("OK") != reply.npos;
}

bool ReplyComplete(std::string_view received) {
  const auto at = received.find(kCameraPrompt);
  // If the prompt is at index 0, nothing came before it, so the reply still counts as incomplete.
  return at != received.npos && at > 0;
}

std::string RemovePrompt(std::string reply) {
  const auto at = reply.find(kCameraPrompt);
  if (at != std::string::npos) {
    // Only the first occurrence of the prompt is erased.
    reply.erase(at, kCameraPrompt.size());
  }
  return reply;
}

std::string ExtractValue(std::string reply) {
  const auto colon = reply.find(':');
  // With no colon the reply comes back unchanged. Otherwise "gain: 12 \r" gives "12".
  if (colon == std::string::npos) {
    return reply;
  }
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t first = colon + 1;
  std::size_t last = reply.size();
  while (first < last && isSpace(reply[first])) {
    ++first;
  }
  while (last > first && isSpace(reply[last - 1])) {
    --last;
  }
  return reply.substr(first, last - first);
}

}  // namespace kivex::zembo
