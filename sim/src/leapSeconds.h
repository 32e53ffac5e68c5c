#pragma once
// The leap-second list the simulator converts between TAI and UTC with.

#include <span>

namespace zembo::sim {

/// The system's leap-second dates (POSIX seconds, ascending), read on first use; the built-in
/// list when the system has none, with one warning for the whole process.
std::span<const double> LeapDates();

}  // namespace zembo::sim
