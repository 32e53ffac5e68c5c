#include "log.h"

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <cstdlib>
#include <memory>

namespace zembo::sim {

namespace {

// The same layout as the control program's, so that the lines of both read alike in one log.
constexpr const char* kPattern = "%D{%Y-%m-%dT%H:%M:%S.%q} %-5p [%t] %c - %m%n";

log4cplus::LogLevel LevelFromEnvironment() {
  const char* text = std::getenv("TCR_LOG_LEVEL");
  if (text == nullptr || *text == '\0') {
    return log4cplus::WARN_LOG_LEVEL;
  }
  const log4cplus::LogLevel level = log4cplus::getLogLevelManager().fromString(text);
  return level == log4cplus::NOT_SET_LOG_LEVEL ? log4cplus::WARN_LOG_LEVEL : level;
}

void InstallConsoleUnlessConfigured() {
  log4cplus::initialize();
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  if (!root.getAllAppenders().empty()) {
    return;  // the host program (the control program, a test) configured log4cplus itself
  }
  const log4cplus::LogLevel level = LevelFromEnvironment();
  // log4cplus counts an appender's owners inside the appender: its pointer takes the object.
  log4cplus::SharedAppenderPtr console(
      std::make_unique<log4cplus::ConsoleAppender>(true, true).release());
  console->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
  // The threshold keeps the console quiet when a logger is turned up for a capture.
  console->setThreshold(level);
  root.addAppender(console);
  root.setLogLevel(level);
}

SimLoggers CreateLoggers() {
  InstallConsoleUnlessConfigured();
  return SimLoggers{log4cplus::Logger::getInstance("zembo.sim"),
                    log4cplus::Logger::getInstance("zembo.sim.command"),
                    log4cplus::Logger::getInstance("zembo.sim.config"),
                    log4cplus::Logger::getInstance("zembo.sim.sensor"),
                    log4cplus::Logger::getInstance("zembo.sim.stream")};
}

}  // namespace

const SimLoggers& Log() {
  static const SimLoggers loggers = CreateLoggers();
  return loggers;
}

}  // namespace zembo::sim
