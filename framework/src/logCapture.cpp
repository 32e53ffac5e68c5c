/*
 * Collects the log4cplus events sent to one logger, or to the root when the name is empty, so
 * callers can inspect them. Construction raises the logger to the given level and attaches an
 * in-memory appender, and destruction detaches it and restores the earlier level. Each query works
 * on a locked copy of the records, so queries can run while other threads keep logging.
 */
#include "hvl/tcr/common/logCapture.h"

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <algorithm>

#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

class LogCapture::Sink : public log4cplus::Appender {
 public:
  // The appender base expects derived destructors to call destructorImpl; close has nothing of its
  // own to release.
  ~Sink() override { destructorImpl(); }
  void close() override {}

  std::vector<LogRecord> Snapshot() const {
    std::lock_guard lock(mutex);
    return records;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    records.clear();
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard lock(mutex);
    records.push_back({event.getLogLevel(), event.getLoggerName(), event.getMessage()});
  }

 private:
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {
log4cplus::Logger Target(const std::string& name) {
  Logger();  // make sure the default configuration exists first
  return name.empty() ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(name);
}
}  // namespace

LogCapture::LogCapture(const std::string& name, log4cplus::LogLevel level) : loggerName(name) {
  auto target = Target(name);
  auto owned = std::make_unique<Sink>();
  // The raw pointer serves Records and Clear; the shared appender owns the sink and this object
  // holds that appender until destruction.
  sink = owned.get();
  appender = log4cplus::SharedAppenderPtr(owned.release());
  previousLevel = target.getLogLevel();
  target.setLogLevel(level);
  target.addAppender(appender);
}

LogCapture::~LogCapture() {
  auto target = Target(loggerName);
  target.removeAppender(appender);
  target.setLogLevel(previousLevel);
}

std::vector<LogRecord> LogCapture::Records() const {
  return sink->Snapshot();
}

std::size_t LogCapture::Count(log4cplus::LogLevel level, std::string_view text) const {
  const auto records = Records();
  // Counts records at exactly this level whose message contains the text as a substring; an empty
  // text matches every record of that level.
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.level == level && r.message.find(text) != std::string::npos;
  }));
}

bool LogCapture::Contains(log4cplus::LogLevel level, std::string_view text) const {
  return Count(level, text) > 0;
}

void LogCapture::Clear() {
  sink->Clear();
}

}  // namespace hvl::tcr::common
