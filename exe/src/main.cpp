/*
 * Logs a single info message through the framework's logger, then exits with status 0.
 */
#include "hvl/tcr/common/logger.h"

int main() {
  TCR_INFO(hvl::tcr::common::Logger(), "Application started");
  return 0;
}
