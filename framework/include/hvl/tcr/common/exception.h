#pragma once
// The framework exception and the location text that prefixes its message.

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace hvl::tcr::common {

/// "<UTC time, ISO, six decimals>:<file>:<line>:<function>:<thread name>".
std::string LocationText(std::string_view file, int line, std::string_view function);

/// Name of the calling thread as the kernel knows it ("" when it cannot be read).
std::string ThreadName();

/// Error raised by framework hooks. what() is the location text, ": ", then the message.
class Exception : public std::runtime_error {
 public:
  Exception(const std::string& where, const std::string& text);
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override;

  const std::string& Location() const noexcept { return location; }
  const std::string& Message() const noexcept { return message; }

 private:
  std::string location;
  std::string message;
};

}  // namespace hvl::tcr::common

/// Location text of the current source line and function.
#define TCR_LOCATION() ::hvl::tcr::common::LocationText(__FILE__, __LINE__, __func__)

/// Throws the framework exception at the current location with an fmt-formatted message.
#define TCR_THROW(...) \
  throw ::hvl::tcr::common::Exception(TCR_LOCATION(), ::fmt::format(__VA_ARGS__))
