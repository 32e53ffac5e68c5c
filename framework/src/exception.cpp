/*
 * Builds the location text an exception carries, made of UTC time with microseconds, file, line,
 * function and the calling thread's name, and an exception whose what() joins location and message
 * with ": " while keeping both apart as fields.
 */
#include "hvl/tcr/common/exception.h"

#include <pthread.h>

#include <chrono>
#include <ctime>

namespace hvl::tcr::common {

namespace {

std::string UtcNowIso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  // Fraction of the current second: at 12:00:05.123456 the whole-second point is 12:00:05, leaving
  // 123456, printed zero-padded to six digits.
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", buf, micros);
}

}  // namespace

std::string ThreadName() {
  char name[32] = {};
  // Returns an empty name when the thread name cannot be read.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
    return {};
  }
  return name;
}

std::string LocationText(std::string_view file, int line, std::string_view function) {
  return fmt::format("{}:{}:{}:{}:{}", UtcNowIso(), file, line, function, ThreadName());
}

Exception::Exception(const std::string& where, const std::string& text)
    : std::runtime_error(where + ": " + text), location(where), message(text) {}

Exception::~Exception() = default;

}  // namespace hvl::tcr::common
