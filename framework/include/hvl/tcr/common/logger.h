#pragma once
// Framework logging: log4cplus loggers, fmt-formatted messages, ENTER/EXIT trace scopes.

#include <fmt/format.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <string>
#include <string_view>

namespace hvl::tcr::common {

/// The framework's logger ("hvl.tcr"). The first call sets up a default configuration when
/// none has been loaded: a console appender on standard error, level from the environment
/// variable TCR_LOG_LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF; default WARN).
log4cplus::Logger& Logger();

/// A named child of the framework's logger, "hvl.tcr.<component>".
log4cplus::Logger Logger(std::string_view component);

/// Loads a log4cplus properties file, replacing the current configuration.
/// Throws the framework exception when the file cannot be read.
void ConfigureLogging(const std::string& propertiesFile);

/// Sets the level of the framework's logger (and so of its children that have none).
void SetLogLevel(log4cplus::LogLevel level);

/// Logs "ENTER: <signature>" on construction and "EXIT:  <signature>" on destruction at TRACE.
class TraceScope {
 public:
  TraceScope(const log4cplus::Logger& target, const char* scopeSignature, const char* sourceFile,
             int sourceLine);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  log4cplus::Logger logger;
  const char* signature;
  const char* file;
  int line;
};

}  // namespace hvl::tcr::common

#define TCR_LOG_AT(logger, level, ...)                                                       \
  do {                                                                                       \
    const ::log4cplus::Logger& tcrLogger_ = (logger);                                        \
    if (tcrLogger_.isEnabledFor(level)) {                                                    \
      tcrLogger_.forcedLog(level, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__, __func__); \
    }                                                                                        \
  } while (false)

#define TCR_TRACE(logger, ...) TCR_LOG_AT(logger, ::log4cplus::TRACE_LOG_LEVEL, __VA_ARGS__)
#define TCR_DEBUG(logger, ...) TCR_LOG_AT(logger, ::log4cplus::DEBUG_LOG_LEVEL, __VA_ARGS__)
#define TCR_INFO(logger, ...) TCR_LOG_AT(logger, ::log4cplus::INFO_LOG_LEVEL, __VA_ARGS__)
#define TCR_WARN(logger, ...) TCR_LOG_AT(logger, ::log4cplus::WARN_LOG_LEVEL, __VA_ARGS__)
#define TCR_ERROR(logger, ...) TCR_LOG_AT(logger, ::log4cplus::ERROR_LOG_LEVEL, __VA_ARGS__)

#define TCR_CONCAT_INNER(a, b) a##b
#define TCR_CONCAT(a, b) TCR_CONCAT_INNER(a, b)

/// Traces entry and exit of the enclosing function with its full signature.
#define TCR_TRACE_SCOPE(logger)                                              \
  const ::hvl::tcr::common::TraceScope TCR_CONCAT(tcrTraceScope_, __LINE__)( \
      (logger), __PRETTY_FUNCTION__, __FILE__, __LINE__)
