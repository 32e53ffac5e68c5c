/*
 * Sets up log4cplus once, on first use. Unless the host program already gave the root logger an
 * appender, it adds a console appender with a timestamped pattern, and TCR_LOG_LEVEL sets both its
 * threshold and the root level. The framework logger and the per-component loggers named
 * hvl.tcr.<component> all pass through this same setup, and a properties file can later replace
 * the whole configuration. TraceScope writes trace-level ENTER and EXIT lines around a scope.
 */
#include "hvl/tcr/common/logger.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "hvl/tcr/common/exception.h"

namespace hvl::tcr::common {

namespace {

constexpr const char* kRootName = "hvl.tcr";
constexpr const char* kPattern = "%D{%Y-%m-%dT%H:%M:%S.%q} %-5p [%t] %c - %m%n";

log4cplus::LogLevel LevelFromEnvironment() {
  const char* text = std::getenv("TCR_LOG_LEVEL");
  // Unset, empty or unrecognised text all fall back to WARN.
  if (text == nullptr || *text == '\0') {
    return log4cplus::WARN_LOG_LEVEL;
  }
  const log4cplus::LogLevel level = log4cplus::getLogLevelManager().fromString(text);
  return level == log4cplus::NOT_SET_LOG_LEVEL ? log4cplus::WARN_LOG_LEVEL : level;
}

void InstallDefaultConfiguration() {
  log4cplus::initialize();
  auto root = log4cplus::Logger::getRoot();
  if (!root.getAllAppenders().empty()) {
    return;  // the host program configured log4cplus itself
  }
  log4cplus::SharedAppenderPtr appender(new log4cplus::ConsoleAppender(true, true));
  appender->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
  // The threshold keeps the console quiet when a logger is turned up for capture.
  appender->setThreshold(LevelFromEnvironment());
  root.addAppender(appender);
  root.setLogLevel(LevelFromEnvironment());
}

std::once_flag defaultOnce;

}  // namespace

log4cplus::Logger& Logger() {
  std::call_once(defaultOnce, InstallDefaultConfiguration);
  // Fetched once, and only after the call above has installed the default configuration.
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(kRootName);
  return logger;
}

log4cplus::Logger Logger(std::string_view component) {
  Logger();
  return log4cplus::Logger::getInstance(fmt::format("{}.{}", kRootName, component));
}

void ConfigureLogging(const std::string& propertiesFile) {
  // Running the default setup here keeps a later Logger() call from adding the console appender on
  // top of the file's configuration.
  std::call_once(defaultOnce, InstallDefaultConfiguration);
  // Checked before the reset, so an unreadable path throws and leaves the current configuration in
  // place.
  if (!std::ifstream(propertiesFile)) {
    TCR_THROW("Cannot read log configuration file {}", propertiesFile);
  }
  log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
  log4cplus::PropertyConfigurator::doConfigure(propertiesFile);
}

void SetLogLevel(log4cplus::LogLevel level) {
  Logger().setLogLevel(level);
}

TraceScope::TraceScope(const log4cplus::Logger& target, const char* scopeSignature,
                       const char* sourceFile, int sourceLine)
    : logger(target), signature(scopeSignature), file(sourceFile), line(sourceLine) {
  if (target.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
    target.forcedLog(log4cplus::TRACE_LOG_LEVEL, std::string("ENTER: ") + scopeSignature,
                     sourceFile, sourceLine);
  }
}

TraceScope::~TraceScope() {
  // The level is tested again at exit, so a level change inside the scope can leave only one of
  // the two lines.
  if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
    logger.forcedLog(log4cplus::TRACE_LOG_LEVEL, std::string("EXIT:  ") + signature, file, line);
  }
}

}  // namespace hvl::tcr::common
