#pragma once
// Records the log events of a logger subtree while in scope; used by tests to check messages.

#include <log4cplus/appender.h>
#include <log4cplus/loglevel.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hvl::tcr::common {

struct LogRecord {
  log4cplus::LogLevel level;
  std::string logger;
  std::string message;
};

class LogCapture {
 public:
  /// Captures events of the logger `name` and its children ("" = everything) at `level` and above.
  explicit LogCapture(const std::string& name = "",
                      log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const;
  /// True when some record at `level` holds `text`.
  bool Contains(log4cplus::LogLevel level, std::string_view text) const;
  /// Number of records at `level` that hold `text`.
  std::size_t Count(log4cplus::LogLevel level, std::string_view text) const;
  void Clear();

 private:
  class Sink;
  std::string loggerName;
  log4cplus::LogLevel previousLevel;
  log4cplus::SharedAppenderPtr appender;
  Sink* sink;
};

}  // namespace hvl::tcr::common
