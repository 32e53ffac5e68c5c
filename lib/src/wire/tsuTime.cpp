/*
 * Converts between UTC and TAI seconds using an ascending table of leap-second dates. It splits a
 * seconds value into whole seconds and a fraction scaled by kTsuFractionPerSecond. It then builds
 * the nine 32-bit register writes that load a timing unit's start time and period. The leap table
 * is read once from the tz database and sorted, because counting and the reverse conversion both
 * rely on ascending order.
 */
#include "kivex/zembo/tsuTime.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>

namespace kivex::zembo {

TsuTime SplitTsuTime(double time) {
  // Converting a double outside the target's range is undefined: clamp first.
  constexpr double kSecondsLimit = 18446744073709549568.0;  // largest double below 2^64
  // Written this way, the test sends zero, negative values and NaN to the all-zero result.
  if (!(time > 0.0)) {
    return {};
  }
  if (time >= kSecondsLimit) {
    return {static_cast<std::uint64_t>(kSecondsLimit), 0};
  }
  TsuTime out;
  out.seconds = static_cast<std::uint64_t>(time);
  // The fraction is truncated. For example, 2.5 gives seconds 2 and a fraction of half of
  // kTsuFractionPerSecond.
  out.fraction =
      static_cast<std::uint64_t>((time - static_cast<double>(out.seconds)) * kTsuFractionPerSecond);
  return out;
}

double JoinTsuTime(const TsuTime& time) {
  return static_cast<double>(time.seconds) +
         static_cast<double>(time.fraction) / kTsuFractionPerSecond;
}

int CountLeapSeconds(double utc, std::span<const double> leapDates) {
  // upper_bound counts the dates less than or equal to utc. With dates {10, 20}, a utc of 20
  // already counts 2.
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
    // The TAI instant of each leap date includes the leaps before it plus itself. With dates {10,
    // 20}, a tai of 20 + kTaiBaseOffset + 2 counts 2 leaps and gives 20, which inverts UtcToTai.
    if (date + kTaiBaseOffset + leaps + 1 <= tai) {
      ++leaps;
    } else {
      break;
    }
  }
  utc -= leaps;
  return utc;
}

std::array<RegisterWrite, 9> TsuRegisterWrites(double startTime, double period,
                                               std::span<const double> leapDates) {
  // A non-positive start skips the TAI conversion and writes zeros.
  const TsuTime start = startTime > 0.0 ? SplitTsuTime(UtcToTai(startTime, leapDates)) : TsuTime{};
  const TsuTime step = SplitTsuTime(period);
  auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  auto high = [](std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); };
  const std::uint32_t base = kTimingUnitBase;
  // Each 64-bit field is written low word first: start fraction, start seconds, period fraction,
  // period seconds. The last register is all ones only for a positive period.
  return {{
      {base + 0x4, low(start.fraction)},
      {base + 0x5, high(start.fraction)},
      {base + 0x6, low(start.seconds)},
      {base + 0x7, high(start.seconds)},
      {base + 0x8, low(step.fraction)},
      {base + 0x9, high(step.fraction)},
      {base + 0xA, low(step.seconds)},
      {base + 0xB, high(step.seconds)},
      {base + 0xC, period > 0.0 ? 0xFFFFFFFFu : 0u},
  }};
}

const std::vector<double>& SystemLeapSecondDates() {
  // Built once on first use. The tz dates are seconds since 1970, the scale the conversions above
  // take.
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
