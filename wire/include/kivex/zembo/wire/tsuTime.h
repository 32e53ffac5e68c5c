#pragma once
// Time arithmetic of the box's timing unit: TAI start times and the split of a time into
// whole seconds and a fraction in units of 2^-16 ns.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivex/zembo/wire/registerFrame.h"
#include "kivex/zembo/wire/registerMap.h"

namespace kivex::zembo {

/// Fraction units per second: 65 536 x 10^9 (2^-16 ns each).
inline constexpr double kTsuFractionPerSecond = 65536.0e9;
/// TAI - UTC before the first leap second of the list.
inline constexpr double kTaiBaseOffset = 10.0;

struct TsuTime {
  std::uint64_t seconds = 0;
  std::uint64_t fraction = 0;
  friend bool operator==(const TsuTime&, const TsuTime&) = default;
};

/// Seconds truncated toward zero and the rest in fraction units, truncated. A time that is not
/// a number or not positive gives zero; one beyond the 64-bit range saturates.
TsuTime SplitTsuTime(double time);
/// The inverse of SplitTsuTime, to double precision.
double JoinTsuTime(const TsuTime& time);

/// Leap seconds whose date (POSIX seconds, ascending) is at or before `utc`.
int CountLeapSeconds(double utc, std::span<const double> leapDates);
/// TAI seconds since 1970 for a POSIX (UTC) time.
double UtcToTai(double utc, std::span<const double> leapDates);
/// POSIX (UTC) seconds for a TAI time; the inverse of UtcToTai away from leap seconds.
double TaiToUtc(double tai, std::span<const double> leapDates);

/// The nine timing unit writes, in the order the unit takes them (0x4004 .. 0x400C), for a
/// start time (POSIX seconds, 0 or less = none) and a period (seconds; greater than 0 enables
/// the unit, 0 or less leaves it disabled with a zero period).
std::array<RegisterWrite, timing::kWriteCount> TsuRegisterWrites(double startTime, double period,
                                                                 std::span<const double> leapDates);

/// The leap-second dates of the system's time zone database, ascending, POSIX seconds.
/// Throws std::runtime_error when the database cannot be read.
const std::vector<double>& SystemLeapSecondDates();

/// The leap seconds announced up to the one of 2017-01-01 (POSIX seconds, ascending): TAI - UTC
/// has been 37 s since then. For when the system's list cannot be read.
std::span<const double> BuiltInLeapSecondDates();
/// The system's list, or the built-in one when the database cannot be read; then `why` (when
/// given) receives the reason.
std::span<const double> LeapSecondDatesOrBuiltIn(std::string* why = nullptr);

}  // namespace kivex::zembo
