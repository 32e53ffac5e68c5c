#pragma once
// Conversion of configuration and parameter texts to typed values.

#include <string>
#include <type_traits>

namespace hvl::tcr::common {

/// Converts `text` to T. Integers follow std::stoi/std::stoll rules (leading blanks and a sign
/// accepted, conversion stops at the first non-digit), floating point std::stod rules; the
/// standard invalid_argument and out_of_range errors pass through. Texts are returned as is.
template <typename T>
T Convert(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return text == "true" || text == "True" || text == "TRUE" || text == "1" || text == "yes";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= sizeof(int)) {
    return static_cast<T>(std::stoi(text));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<T>(std::stoll(text));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(std::stoull(text));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(std::stod(text));
  } else {
    static_assert(sizeof(T) == 0, "no conversion for this type");
  }
}

}  // namespace hvl::tcr::common
