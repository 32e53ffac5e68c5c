#pragma once
// A frame of pixels with named metadata.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "hvl/tcr/common/parameter.h"
#include "hvl/tcr/common/types.h"

namespace hvl::tcr::common {

class DataFrame {
 public:
  /// Adds or replaces the metadata entry `name`. Integers are written in base ten, floating
  /// point values as printf's "%f" (six decimals), texts as they are.
  template <typename T>
  void AddMetaData(const std::string& name, const T& value) {
    metaData[name] = Parameter(name, FormatValue(value), "");
  }

  /// Removes the entry `name`, when there is one.
  void RemoveMetaData(const std::string& name) { metaData.erase(name); }
  /// Removes every metadata entry: a frame buffer that is filled again starts with none.
  void ClearMetaData() { metaData.clear(); }

  const std::map<std::string, Parameter>& GetMetaData() const { return metaData; }
  /// The entry `name`, or nullptr.
  const Parameter* FindMetaData(const std::string& name) const {
    const auto it = metaData.find(name);
    return it == metaData.end() ? nullptr : &it->second;
  }

  // Pixels, row by row, in host byte order.
  int GetWidth() const { return width; }
  int GetHeight() const { return height; }
  DataType GetDataType() const { return dataType; }
  std::uint64_t GetFrameCounter() const { return frameCounter; }
  double GetTimestamp() const { return timestamp; }
  std::vector<std::byte>& Data() { return data; }
  const std::vector<std::byte>& Data() const { return data; }

  void SetGeometry(int frameWidth, int frameHeight, DataType type) {
    width = frameWidth;
    height = frameHeight;
    dataType = type;
  }
  void SetFrameCounter(std::uint64_t counter) { frameCounter = counter; }
  void SetTimestamp(double seconds) { timestamp = seconds; }

 private:
  template <typename T>
  static std::string FormatValue(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "1" : "0";
    } else if constexpr (std::is_integral_v<T>) {
      return fmt::format("{}", value);
    } else if constexpr (std::is_floating_point_v<T>) {
      return fmt::format("{:f}", static_cast<double>(value));
    } else {
      return std::string(value);
    }
  }

  std::map<std::string, Parameter> metaData;
  int width = 0;
  int height = 0;
  DataType dataType = DataType::Unknown;
  std::uint64_t frameCounter = 0;
  double timestamp = 0.0;
  std::vector<std::byte> data;
};

}  // namespace hvl::tcr::common
