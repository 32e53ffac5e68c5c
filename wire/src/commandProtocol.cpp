#include "kivex/zembo/wire/commandProtocol.h"

#include <boost/regex.hpp>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "fmt/format.h"
#include "textMatch.h"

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
  return reply.find("OK") != reply.npos;
}

bool ReplyComplete(std::string_view received) {
  const auto at = received.find(kCameraPrompt);
  return at != received.npos && at > 0;
}

std::string RemovePrompt(std::string reply) {
  const auto at = reply.find(kCameraPrompt);
  if (at != std::string::npos) {
    reply.erase(at, kCameraPrompt.size());
  }
  return reply;
}

std::string ExtractValue(std::string reply) {
  const auto colon = reply.find(':');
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

ReplyAssembler::State ReplyAssembler::Append(std::string_view bytes) {
  text.append(bytes.substr(0, Room()));
  if (ReplyComplete(text)) {
    return State::Complete;
  }
  return Room() == 0 ? State::Full : State::Waiting;
}

bool ReplyAssembler::HasPrompt() const noexcept {
  return std::string_view(text).find(kCameraPrompt) != std::string_view::npos;
}

std::string ExposureFromFrameRateReply(std::string_view reply) {
  static const boost::regex pattern(R"(Frames per second:\s*(\d+\.\d+))", boost::regex::ECMAScript);
  double exposure = 0.0;
  if (const auto rate = SearchFirstGroup(reply, pattern)) {
    // strtod, unlike stod, saturates a rate beyond the double range instead of throwing: its
    // exposure is then 0 like that of any rate too fast to time.
    exposure = 1.0 / std::strtod(std::string(*rate).c_str(), nullptr);
  }
  return fmt::format("{:f}", exposure);
}

bool IsDottedQuadForm(std::string_view host) {
  static const boost::regex pattern(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)",
                                    boost::regex::ECMAScript);
  return MatchesWhole(host, pattern);
}

std::pair<std::int32_t, std::int32_t> ParseCroppingRange(std::string_view value) {
  static const boost::regex pattern(R"((\d+)-(\d+))", boost::regex::ECMAScript);
  const auto groups = SearchGroups(value, pattern);
  if (groups.size() < 2) {
    return {0, 0};
  }
  // std::stoi raises std::out_of_range beyond the int range.
  return {std::stoi(std::string(groups[0])), std::stoi(std::string(groups[1]))};
}

}  // namespace kivex::zembo
