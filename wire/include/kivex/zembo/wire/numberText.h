#pragma once
// Numbers typed by a person (exposure times, window sizes and starts): taken whole or not at
// all, so that "10ms", "1,5" or "0x10" are refused rather than read as 10, 1 or 0. Pure
// functions, no I/O.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivex::zembo {

/// A finite decimal number ("0.25", "-3", "1e-3", ".5"): an optional sign, digits with at
/// most one decimal point, an optional exponent, and nothing else (no blanks, no units, no
/// hexadecimal, no "inf" or "nan"). nullopt otherwise.
std::optional<double> ParseDecimalNumber(std::string_view text);

/// A whole decimal number in the 32-bit range ("64", "+3", "-1"): an optional sign and digits,
/// nothing else. nullopt otherwise ("64px", "63.9", "1e2", "").
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

}  // namespace kivex::zembo
