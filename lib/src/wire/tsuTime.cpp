#include "kivex/zembo/tsuTime.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>

namespace kivex::zembo {

TsuTime SplitTsuTime(double time) {
  TsuTime out;
  out.seconds = static_cast<std::uint64_t>(time);
  out.fraction = static_cast<std::uint64_t>((time - static_cast<double>(out.seconds)) *
                                            kTsuFractionPerSecond);
  return out;
}

double JoinTsuTime(const TsuTime& time) {
  return static_cast<double>(time.seconds) +
         static_cast<double>(time.fraction) / kTsuFractionPerSecond;
}

int CountLeapSeconds(double utc, std::span<const double> leapDates) {
  return static_cast<int>(std::upper_bound(leapDates.begin(), leapDates.end(), utc) -
                          leapDates.begin());
}

double UtcToTai(double utc, std::span<const double> leapDates) {
  return utc + kTaiBaseOffset + CountLeapSeconds(utc, leapDates);
}

double TaiToUtc(double tai, std::span<const double> leapDates) {
  // Leap dates expressed in TAI grow by one more second with each entry.
  double utc = tai - kTaiBaseOffset;
  int leaps = 0;
  for (double date : leapDates) {
    if (date + kTaiBaseOffset + leaps + 1 <= tai) {
      ++leaps;
    } else {
      break;
    }
  }
  utc -= leaps;
  return utc;
}

const std::vector<double>& SystemLeapSecondDates() {
  static const std::vector<double> dates = [] {
    std::vector<double> out;
    const auto& db = date::get_tzdb();
    for (const auto& leap : db.leap_seconds) {
      out.push_back(static_cast<double>(leap.date().time_since_epoch().count()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return dates;
}

}  // namespace kivex::zembo
