/*
 * Turns a special command and its arguments into one whitelisted camera line and sends it through
 * the application's com adapter. UserLogic joins the command and arguments, splits them on spaces
 * and maps the words with CameraLineFor. It then sends the mapped line with SendCmd. A missing
 * adapter, an unmapped command, a nonzero send status or a reply that ReplyIsRefusal rejects all
 * return "KO". Any other reply is returned as the camera sent it.
 */
#include "kivex/zembo/execAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"

#include <sstream>

#include "hvl/tcr/common/application.h"
#include "hvl/tcr/common/logger.h"
#include "kivex/zembo/comAdptZembo.h"

namespace kivex::zembo {

namespace hc = hvl::tcr::common;

namespace {

const log4cplus::Logger& Log() {
  static const log4cplus::Logger logger = hc::Logger("zembo.exec");
  return logger;
}

// Word `i` of the request, or "" past its end.
const std::string& Word(const std::vector<std::string>& words, std::size_t i) {
  // The empty string is static so that the returned reference outlives the call.
  static const std::string none;
  return i < words.size() ? words[i] : none;
}

}  // namespace

ExecAdptZembo::ExecAdptZembo() {
  TCR_TRACE_SCOPE(Log());
  SetClassName("hvl::tcr::protocols::zembo::ComAdptZembo");
}

ExecAdptZembo::~ExecAdptZembo() {
  TCR_TRACE_SCOPE(Log());
}

std::vector<std::string> ExecAdptZembo::SplitCamCmd(std::string text) {
  std::vector<std::string> words;
  std::istringstream stream(std::move(text));
  std::string word;
  // Each single space ends a word, so "exec  ptvib" yields an empty second word and is rejected. A
  // trailing space adds no word, so "continue" with empty arguments stays {"continue"}.
  while (std::getline(stream, word, ' ')) {
    words.push_back(word);
  }
  return words;
}

// Only the first three words are read, so extra words are ignored. For example, "exec redovacuum
// now" sends "exec redovacuum", and "reset overillumination" sends "set overillumination
// acknowledge".
std::string ExecAdptZembo::CameraLineFor(const std::vector<std::string>& words) {
  const std::string& first = Word(words, 0);
  const std::string& second = Word(words, 1);
  const std::string& third = Word(words, 2);
  if (first == "exec") {
    if (second == "ptvib") {
      return third == "start" || third == "stop" ? first + " " + second + " " + third : "";
    }
    return second == "redovacuum" ? first + " " + second : "";
  }
  if (first == "reset" && second == "overillumination") {
    return "set overillumination acknowledge";
  }
  return first == "continue" ? first : "";
}

std::string ExecAdptZembo::UserLogic(const std::string& command, const std::string& arguments) {
  TCR_TRACE_SCOPE(Log());
  TCR_INFO(Log(), "ExecAdptZembo::UserLogic - Entering {} {}", command, arguments);
  auto* adapter = dynamic_cast<ComAdptZembo*>(hc::Application::Instance().GetComAdapter());
  if (adapter == nullptr) {
    TCR_ERROR(Log(), "ExecAdptZembo::UserLogic - Unable to cast ComAdapter to ComAdptZembo");
    return "KO";
  }
  const std::string line = CameraLineFor(SplitCamCmd(command + " " + arguments));
  if (line.empty()) {
    TCR_WARN(Log(), "ExecAdptZembo::UserLogic - Unknown special command: {} {}", command,
             arguments);
    return "KO";
  }
  std::string result;
  // Short-circuit: the reply is inspected only when SendCmd returned 0.
  if (adapter->SendCmd(line, result) != 0 || ReplyIsRefusal(result)) {
    // The caller's rule: "KO" is a failure. The camera's own words go to the log.
    TCR_ERROR(Log(), "The camera refused {}: {}", line, result);
    return "KO";
  }
  return result;
}

}  // namespace kivex::zembo
