/*
 * Holds a device parameter as texts: its name, its value and the device's own name for it, plus
 * the data type that the value text stands for. Both setters return the object, so calls can be
 * chained.
 */
#pragma once
// A named device parameter with its value text and the device's own name for it.

#include <string>

#include "hvl/tcr/common/types.h"

namespace hvl::tcr::common {

class Parameter {
 public:
  Parameter() = default;
  Parameter(std::string parameterName, std::string valueText, std::string deviceName)
      : name(std::move(parameterName)),
        value(std::move(valueText)),
        lowLevelName(std::move(deviceName)) {}

  const std::string& GetName() const { return name; }
  const std::string& GetValue() const { return value; }
  const std::string& GetLowLevelName() const { return lowLevelName; }
  DataType GetDataType() const { return dataType; }

  Parameter& SetLowLevelName(const std::string& text) {
    lowLevelName = text;
    return *this;
  }
  Parameter& SetValue(const std::string& text, DataType type) {
    value = text;
    dataType = type;
    return *this;
  }

 private:
  std::string name;
  std::string value;
  std::string lowLevelName;
  // Stays String after either constructor; only SetValue changes it, always together with the
  // value.
  DataType dataType = DataType::String;
};

}  // namespace hvl::tcr::common
