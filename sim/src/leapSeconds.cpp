/*
 * Looks up the leap-second dates once, in a function-local static, so the lookup and its warning
 * run once per process.
 */
#include "leapSeconds.h"

#include <string>

#include "kivex/zembo/wire/tsuTime.h"
#include "log.h"

namespace zembo::sim {

std::span<const double> LeapDates() {
  static const std::span<const double> dates = [] {
    std::string why;
    const std::span<const double> found = kivex::zembo::LeapSecondDatesOrBuiltIn(&why);
    // A non-empty reason means the built-in list was used.
    if (!why.empty()) {
      LogWarn(Log().stream,
              "no leap-second list ({}); start times and frame stamps use the built-in one, "
              "TAI - UTC = {} s",
              why, kivex::zembo::kTaiBaseOffset + static_cast<double>(found.size()));
    }
    return found;
  }();
  return dates;
}

}  // namespace zembo::sim
