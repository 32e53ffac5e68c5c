/*
 * Converts between POSIX UTC, TAI and the timing unit's seconds-and-fraction form, and turns a
 * start time and a period into the unit's register writes. TsuRegisterWrites moves the start to
 * TAI through UtcToTai, splits both values with SplitTsuTime and puts each 64-bit half in its own
 * register. Leap-date lists must be ascending, for the binary search and for TaiToUtc's early
 * stop.
 */
#include "kivex/zembo/wire/tsuTime.h"
#include "kivex/zembo/wire/registerMap.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>

namespace kivex::zembo {

TsuTime SplitTsuTime(double time) {
  // Converting a double outside the target's range is undefined: clamp first.
  constexpr double kSecondsLimit = 18446744073709549568.0;  // largest double below 2^64
  // NaN fails every comparison, so NaN, zero and negatives all give {0, 0}.
  if (!(time > 0.0)) {
    return {};
  }
  if (time >= kSecondsLimit) {
    return {static_cast<std::uint64_t>(kSecondsLimit), 0};
  }
  TsuTime out;
  out.seconds = static_cast<std::uint64_t>(time);
  // 1.5 s gives seconds 1 and fraction 0.5 x 65 536e9 = 32 768 000 000 000.
  out.fraction =
      static_cast<std::uint64_t>((time - static_cast<double>(out.seconds)) * kTsuFractionPerSecond);
  return out;
}

double JoinTsuTime(const TsuTime& time) {
  return static_cast<double>(time.seconds) +
         static_cast<double>(time.fraction) / kTsuFractionPerSecond;
}

int CountLeapSeconds(double utc, std::span<const double> leapDates) {
  // upper_bound counts a date equal to `utc`: at 78796800 the count is 1, so UtcToTai gives
  // 78796811.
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
    // With first date 78796800, TAI 78796811 counts it and TAI 78796810 does not; both give UTC
    // 78796800.
    if (date + kTaiBaseOffset + leaps + 1 <= tai) {
      ++leaps;
    } else {
      break;
    }
  }
  utc -= leaps;
  return utc;
}

std::array<RegisterWrite, timing::kWriteCount> TsuRegisterWrites(
    double startTime, double period, std::span<const double> leapDates) {
  const TsuTime start = startTime > 0.0 ? SplitTsuTime(UtcToTai(startTime, leapDates)) : TsuTime{};
  const TsuTime step = SplitTsuTime(period);
  auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  auto high = [](std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); };
  auto at = [](std::uint16_t index) { return kTimingUnitBase + index; };
  // Low word at each index, high word at index + 1; enable is all ones only for a positive period.
  return {{
      {at(timing::kStartFraction), low(start.fraction)},
      {at(timing::kStartFraction + 1), high(start.fraction)},
      {at(timing::kStartSeconds), low(start.seconds)},
      {at(timing::kStartSeconds + 1), high(start.seconds)},
      {at(timing::kPeriodFraction), low(step.fraction)},
      {at(timing::kPeriodFraction + 1), high(step.fraction)},
      {at(timing::kPeriodSeconds), low(step.seconds)},
      {at(timing::kPeriodSeconds + 1), high(step.seconds)},
      {at(timing::kEnable), period > 0.0 ? 0xFFFFFFFFu : 0u},
  }};
}

const std::vector<double>& SystemLeapSecondDates() {
  // If get_tzdb throws, the static stays uninitialised and the next call tries again.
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

std::span<const double> BuiltInLeapSecondDates() {
  // 27 dates: TAI - UTC is 10 + 27 = 37 s after the last.
  static constexpr double kDates[] = {
      78796800,  94694400,   126230400,  157766400,  189302400,  220924800,  252460800,
      283996800, 315532800,  362793600,  394329600,  425865600,  489024000,  567993600,
      631152000, 662688000,  709948800,  741484800,  773020800,  820454400,  867715200,
      915148800, 1136073600, 1230768000, 1341100800, 1435708800, 1483228800,
  };
  return kDates;
}

std::span<const double> LeapSecondDatesOrBuiltIn(std::string* why) {
  try {
    // The span views a static vector, so it outlives the call.
    return SystemLeapSecondDates();
  } catch (const std::exception& error) {
    if (why != nullptr) {
      *why = error.what();
    }
    return BuiltInLeapSecondDates();
  }
}

}  // namespace kivex::zembo
