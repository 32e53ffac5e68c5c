#pragma once
// What every fuzz target shares: a cursor that cuts the fuzzer's bytes into the values a target
// needs, the check that turns a broken invariant into a crash the fuzzer keeps, and the quiet
// logger that keeps thousands of runs a second off the console.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hvl/tcr/common/logger.h"

namespace zembo::fuzz {

/// Reads the fuzzer's bytes front to back. Past the end every read gives zeros or an empty
/// view, so a target never needs to check the length before it takes a value.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* bytes, std::size_t count) : data(bytes), size(count) {}

  bool Empty() const { return position >= size; }
  std::size_t Left() const { return size - position; }

  std::uint8_t Byte() { return Empty() ? 0 : data[position++]; }
  bool Flag() { return (Byte() & 1) != 0; }

  /// Up to `count` bytes as text.
  std::string_view Text(std::size_t count) {
    count = count < Left() ? count : Left();
    const std::string_view text(reinterpret_cast<const char*>(data) + position, count);
    position += count;
    return text;
  }
  /// A text whose length the byte before it gives.
  std::string_view ShortText() { return Text(Byte()); }
  std::string_view Rest() { return Text(Left()); }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
};

/// The fuzzer's bytes as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Text with every byte outside printable ASCII written as \xNN, for failure messages.
inline std::string Printable(std::string_view text, std::size_t limit = 200) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  if (text.size() > limit) {
    out += "...";
  }
  return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, condition,
               detail.c_str());
  std::abort();
}

/// Silences the framework logger unless TCR_LOG_LEVEL asks for something, so that a failing
/// input can be replayed with its log.
inline void QuietLogging() {
  if (std::getenv("TCR_LOG_LEVEL") == nullptr) {
    ::setenv("TCR_LOG_LEVEL", "OFF", 0);
    hvl::tcr::common::SetLogLevel(log4cplus::OFF_LOG_LEVEL);
  }
}

}  // namespace zembo::fuzz

/// Aborts with the condition and `detail` (a std::string) when `condition` does not hold: the
/// fuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition, detail)                                \
  do {                                                               \
    if (!(condition)) {                                              \
      ::zembo::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
    }                                                                \
  } while (false)

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
