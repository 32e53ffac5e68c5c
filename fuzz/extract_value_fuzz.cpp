// Reading a value out of a camera reply: the prompt test, the prompt's removal, the "OK" test,
// the value after the first ':', the value's type, and the escaped form a log line shows.
//
// Input: the received text, as the command channel hands it on.

#include <cctype>
#include <string>

#include "fuzzInput.h"
#include "hvl/tcr/common/types.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace {

namespace kz = kivex::zembo;
using hvl::tcr::common::DataType;
using zembo::fuzz::Printable;

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void CheckRemovePrompt(std::string_view text) {
  const std::string reply = kz::RemovePrompt(std::string(text));
  const std::size_t at = text.find(kz::kCameraPrompt);
  const bool complete = kz::ReplyComplete(text);
  FUZZ_CHECK(complete == (at != std::string_view::npos && at > 0), Printable(text));
  if (at == std::string_view::npos) {
    FUZZ_CHECK(reply == text, Printable(text));
    return;
  }
  std::string expected(text.substr(0, at));
  expected += text.substr(at + kz::kCameraPrompt.size());
  FUZZ_CHECK(reply == expected, Printable(text));
}

// The value is what follows the first ':' with blanks cut off at both ends: blanks, then the
// value, then blanks make up that whole part.
void CheckExtractValue(std::string_view reply) {
  const std::string value = kz::ExtractValue(std::string(reply));
  const std::size_t colon = reply.find(':');
  if (colon == std::string_view::npos) {
    FUZZ_CHECK(value == reply, Printable(reply));
    return;
  }
  const std::string_view after = reply.substr(colon + 1);
  FUZZ_CHECK(value.size() <= after.size(), Printable(reply));
  if (!value.empty()) {
    FUZZ_CHECK(!IsBlank(value.front()) && !IsBlank(value.back()), Printable(value));
  }
  std::size_t lead = 0;
  while (lead < after.size() && IsBlank(after[lead])) {
    ++lead;
  }
  FUZZ_CHECK(after.substr(lead, value.size()) == value, Printable(reply));
  for (const char c : after.substr(lead + value.size())) {
    FUZZ_CHECK(IsBlank(c), Printable(reply));
  }
}

// Whole-number texts of the int range are integers; nothing else is.
bool IsIntegerText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return false;
  }
  long long magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) {
      return false;
    }
  }
  return magnitude <= (negative ? 2147483648LL : 2147483647LL);
}

// Plain decimal fractions as the camera writes them ("23.46", "0.010000").
bool IsShortDecimalText(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos || point == 0 || point + 1 == text.size() ||
      text.size() > 20) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != point && (text[i] < '0' || text[i] > '9')) {
      return false;
    }
  }
  return true;
}

void CheckValueType(kz::ComAdptZembo& adapter, const std::string& value) {
  const DataType type = adapter.GetCameraValType(value);
  FUZZ_CHECK(type == DataType::Int32 || type == DataType::Double || type == DataType::String,
             Printable(value));
  FUZZ_CHECK((type == DataType::Int32) == IsIntegerText(value), Printable(value));
  if (IsShortDecimalText(value)) {
    FUZZ_CHECK(type == DataType::Double, Printable(value));
  }
  if (value.empty()) {
    FUZZ_CHECK(type == DataType::String, "empty value");
  }
}

void CheckEscape(std::string_view text) {
  const std::string escaped = kz::EscapeLineBreaks(text);
  std::size_t breaks = 0;
  for (const char c : text) {
    breaks += c == '\n' || c == '\r' ? 1 : 0;
  }
  FUZZ_CHECK(kz::HasLineBreak(text) == (breaks > 0), Printable(text));
  FUZZ_CHECK(!kz::HasLineBreak(escaped), Printable(escaped));
  FUZZ_CHECK(escaped.size() == text.size() + breaks, Printable(text));
}

kz::ComAdptZembo& Adapter() {
  static kz::ComAdptZembo adapter;
  return adapter;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  Adapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zembo::fuzz::AsText(data, size);
  CheckRemovePrompt(text);
  FUZZ_CHECK(kz::ReplyIsOk(text) == (text.find("OK") != std::string_view::npos), Printable(text));
  FUZZ_CHECK(kz::SetReplyConfirms(text) == (kz::ReplyIsOk(text) && !kz::ReplyReportsError(text)),
             Printable(text));
  FUZZ_CHECK(!kz::ReplyIsRefusal(text) || kz::ReplyReportsError(text), Printable(text));
  CheckEscape(text);

  // The read path: prompt off, then the value and its type.
  const std::string reply = kz::RemovePrompt(std::string(text));
  CheckExtractValue(reply);
  const std::string value = Adapter().ExtractValueFromReply(reply);
  FUZZ_CHECK(value == kz::ExtractValue(reply), Printable(reply));
  CheckValueType(Adapter(), value);
  return 0;
}
