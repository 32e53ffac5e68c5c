#pragma once
// The simulator's loggers, under a root of their own ("zembo.sim"), and fmt-formatted messages
// that are only formatted when their level is enabled.

#include <fmt/format.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <utility>

namespace zembo::sim {

struct SimLoggers {
  log4cplus::Logger sim;      // "zembo.sim": start, stop, the services' acceptors
  log4cplus::Logger command;  // "zembo.sim.command"
  log4cplus::Logger config;   // "zembo.sim.config"
  log4cplus::Logger sensor;   // "zembo.sim.sensor"
  log4cplus::Logger stream;   // "zembo.sim.stream"
};

/// Created on first use. When nothing has configured log4cplus by then, that first use puts a
/// console on standard error, its level from the environment variable TCR_LOG_LEVEL (TRACE,
/// DEBUG, INFO, WARN, ERROR, FATAL, OFF; WARN by default), so that zembosim and the tests that
/// start the simulator alone log as the control program does.
const SimLoggers& Log();

template <typename... Args>
void LogAt(const log4cplus::Logger& logger, log4cplus::LogLevel level,
           fmt::format_string<Args...> format, Args&&... args) {
  if (logger.isEnabledFor(level)) {
    logger.forcedLog(level, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <typename... Args>
void LogTrace(const log4cplus::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  LogAt(logger, log4cplus::TRACE_LOG_LEVEL, format, std::forward<Args>(args)...);
}

template <typename... Args>
void LogDebug(const log4cplus::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  LogAt(logger, log4cplus::DEBUG_LOG_LEVEL, format, std::forward<Args>(args)...);
}

template <typename... Args>
void LogInfo(const log4cplus::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  LogAt(logger, log4cplus::INFO_LOG_LEVEL, format, std::forward<Args>(args)...);
}

template <typename... Args>
void LogWarn(const log4cplus::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  LogAt(logger, log4cplus::WARN_LOG_LEVEL, format, std::forward<Args>(args)...);
}

template <typename... Args>
void LogError(const log4cplus::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  LogAt(logger, log4cplus::ERROR_LOG_LEVEL, format, std::forward<Args>(args)...);
}

}  // namespace zembo::sim
