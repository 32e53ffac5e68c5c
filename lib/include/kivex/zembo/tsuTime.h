#pragma once
// Time arithmetic of the box's timing unit: TAI start times and the split of a time into
// whole seconds and a fraction in units of 2^-16 ns. Shared by the adapter and the simulator.

#include <cstdint>
#include <span>
#include <vector>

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

/// Seconds truncated toward zero and the rest in fraction units, truncated. `time` >= 0.
TsuTime SplitTsuTime(double time);
/// The inverse of SplitTsuTime, to double precision.
double JoinTsuTime(const TsuTime& time);

/// Leap seconds whose date (POSIX seconds, ascending) is at or before `utc`.
int CountLeapSeconds(double utc, std::span<const double> leapDates);
/// TAI seconds since 1970 for a POSIX (UTC) time.
double UtcToTai(double utc, std::span<const double> leapDates);
/// POSIX (UTC) seconds for a TAI time; the inverse of UtcToTai away from leap seconds.
double TaiToUtc(double tai, std::span<const double> leapDates);

/// The leap-second dates of the system's time zone database, ascending, POSIX seconds.
/// Throws std::runtime_error when the database cannot be read.
const std::vector<double>& SystemLeapSecondDates();

}  // namespace kivex::zembo
