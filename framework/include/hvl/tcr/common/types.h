#pragma once
// Records and codes shared between the framework and its adapters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvl::tcr::common {

/// Value and sample types. The codes are the framework's wire and API values.
enum class DataType : std::int32_t {
  Unknown = 0,
  String = 33,
  Char = 32,
  Byte = 64,
  Int16 = 256,
  UInt16 = 512,
  Int32 = 1024,
  UInt32 = 2048,
  Int64 = 4096,
  UInt64 = 8192,
  Float = 65536,
  Double = 131072,
};

/// The framework's name of a type ("UInt16", "Double", "String"); "" for Unknown.
std::string_view DataTypeName(DataType type);
/// The type with exactly this name.
std::optional<DataType> DataTypeFromName(std::string_view name);
/// The type whose upper-cased name equals the upper-cased `name`.
std::optional<DataType> DataTypeFromNameIgnoringCase(std::string_view name);
/// Bytes of one sample of a numeric type; 0 for String and Unknown.
std::size_t DataTypeSize(DataType type);
/// Every named type, in code order.
const std::vector<DataType>& AllDataTypes();

/// Trigger of an acquisition, as set by the framework before it starts one.
struct AcqTrigger {
  std::int32_t type = 0;  // 2: start at the absolute time in `value` (POSIX seconds)
  double value = 0.0;
  std::string source;
  std::string description;
  bool enabled = false;
};

enum class HwStatus { Unknown, Ok, Warning, Error };

/// Whether and where the stream receiver keeps per-frame extended information.
enum class ExtendedInfoMode { None, Header, Trailer };

struct DeviceProperty {
  std::string name;
  std::string value;
  std::string description;
};

/// Description of one device from the configuration.
struct DeviceInfo {
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string serialNumber;
  std::string firmwareVersion;
  std::int16_t detectorWidth = 0;
  std::int16_t detectorHeight = 0;
  std::uint8_t bitsPerPixel = 0;
  std::uint8_t outputs = 0;
  std::string interface;
  std::string protocol;
  std::string address;
  std::string dataType;
  std::string comAdapter;
  std::string description;
  std::map<std::string, DeviceProperty> properties;
};

}  // namespace hvl::tcr::common
