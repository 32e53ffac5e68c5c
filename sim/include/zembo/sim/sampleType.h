#pragma once
// Pixel sample types of the simulated camera.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zembo::sim {

/// The camera framework's value types by the same codes, names and sizes, so that a program
/// that holds the framework's type converts by value. String and Unknown have no sample size:
/// options and plans that hold them are refused.
enum class SampleType : std::int32_t {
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

/// Bytes of one sample; 0 for String, Unknown and codes that name no type.
std::size_t SampleSize(SampleType type);
/// "UInt16", "Double", ...; "" for Unknown and codes that name no type.
std::string_view SampleTypeName(SampleType type);
/// The type whose name equals `name` ignoring case.
std::optional<SampleType> SampleTypeFromNameIgnoringCase(std::string_view name);

}  // namespace zembo::sim
