/*
 * Builds command lines and reads the camera's text replies. ReplyAssembler gathers bytes until
 * kCameraPrompt follows some text; RemovePrompt strips the prompt, and then the reply checks or
 * ExtractValue read what is left. SetReplyConfirms needs ReplyIsOk to pass and ReplyReportsError
 * to fail. Patterns run through the textMatch helpers, so a regex failure counts as no match.
 */
#include "kivex/zembo/wire/commandProtocol.h"

#include <algorithm>
#include <array>
#include <boost/regex.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "fmt/format.h"
#include "textMatch.h"

namespace kivex::zembo {

// Only the terminating newline is added; line breaks already inside `command` pass through, which
// HasLineBreak lets a caller check first.
std::string FormCommandLine(std::string_view command) {
  std::string line(command);
  line.push_back('\n');
  return line;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

// "a\nb" becomes the four characters a, backslash, n, b, so the text prints on one line.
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

// Case-sensitive: "set gain 2" counts; "SET gain 2" and a bare "set" do not.
bool IsSetCommand(std::string_view command) {
  return command.substr(0, 4) == "set ";
}

// "OK" anywhere passes, "NOT OK" included; ReplyReportsError is what catches that case.
bool ReplyIsOk(std::string_view reply) {
  return reply.find("OK") != reply.npos;
}

namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Digits with at most one decimal point and an optional exponent ("100", "2.5", "1e3"): what
// from_chars also reads, without its "inf" and "nan".
bool IsPlainDecimal(std::string_view text) {
  // A sign is not part of the pattern, so "-1" and "+1" fail while "5.", ".5" and "1e3" pass.
  static const boost::regex pattern(R"((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)",
                                    boost::regex::ECMAScript);
  return MatchesWhole(text, pattern);
}

// The runs of ASCII letters of `text`, lower case.
std::vector<std::string> LowerCaseWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (IsAsciiLetter(c)) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

bool ReplyReportsError(std::string_view reply) {
  // Nothing to destroy: the rule holds for callers that run while the program ends.
  static constexpr std::array<std::string_view, 7> kErrorWords = {
      "error", "invalid", "failed", "failure", "unknown", "refused", "denied"};
  // Words are compared whole after lowering case: "Not ok" and "Error: x" report an error, but
  // "errors" and "notok" do not.
  const std::vector<std::string> words = LowerCaseWords(reply);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(kErrorWords.begin(), kErrorWords.end(), words[i]) != kErrorWords.end() ||
        (words[i] == "not" && i + 1 < words.size() && words[i + 1] == "ok")) {
      return true;
    }
  }
  return false;
}

bool SetReplyConfirms(std::string_view reply) {
  return ReplyIsOk(reply) && !ReplyReportsError(reply);
}

// Only the first non-blank character and the first word within six characters of it are judged, so
// "  Error: x" is a refusal.
bool ReplyIsRefusal(std::string_view reply) {
  const std::size_t start = reply.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || !IsAsciiLetter(reply[start])) {
    return false;  // "-5 error" is a value
  }
  // Six characters tell "Error:" from "Errors" and "Errorless".
  return LowerCaseWords(reply.substr(start, 6)).front() == "error";
}

// find stops at the first prompt, so text that begins with the prompt reads as incomplete.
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

// "Gain: 4\r\n" gives "4"; a reply without a colon comes back whole and untrimmed.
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

// Bytes past Room() are dropped; Complete is tested before Full, so a prompt that exactly fills
// the buffer still reports Complete.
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

// "Frames per second: 50" gives 1/50, written "0.020000"; a rate of 0 gives an infinite exposure
// and so nullopt.
std::optional<std::string> ExposureFromFrameRateReply(std::string_view reply) {
  static const boost::regex pattern(R"(Frames per second:[ \t\r\n]*([^ \t\r\n]+))",
                                    boost::regex::ECMAScript);
  const auto rateText = SearchFirstGroup(reply, pattern);
  if (!rateText || !IsPlainDecimal(*rateText)) {
    return std::nullopt;
  }
  double rate = 0.0;
  const char* end = rateText->data() + rateText->size();
  // from_chars reports a rate beyond the double range as out of range instead of saturating.
  if (const auto result = std::from_chars(rateText->data(), end, rate);
      result.ec != std::errc{} || result.ptr != end) {
    return std::nullopt;
  }
  const double exposure = 1.0 / rate;
  // "%f" writes six decimals: a shorter exposure would read as 0.
  if (!std::isfinite(exposure) || exposure < 1e-6) {
    return std::nullopt;
  }
  return fmt::format("{:f}", exposure);
}

bool IsDottedQuadForm(std::string_view host) {
  static const boost::regex pattern(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)",
                                    boost::regex::ECMAScript);
  return MatchesWhole(host, pattern);
}

// The first "digits-digits" run anywhere in `value` is used: "x=10-20" gives {10, 20}.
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
