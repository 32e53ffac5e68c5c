/*
 * Maps sample types to their names and byte sizes through the one table kTypes, searched linearly.
 * A type that is not in the table gives size 0 and an empty name, and names match regardless of
 * case.
 */
#include "zembo/sim/sampleType.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zembo::sim {

namespace {

struct TypeRow {
  SampleType type;
  std::string_view name;
  std::size_t size;
};

// String's size of 0 makes SampleSize answer for it as it does for a type that is not in the
// table, which is how the scene rejects it.
constexpr std::array<TypeRow, 11> kTypes{{
    {SampleType::Char, "Char", 1},
    {SampleType::String, "String", 0},
    {SampleType::Byte, "Byte", 1},
    {SampleType::Int16, "Int16", 2},
    {SampleType::UInt16, "UInt16", 2},
    {SampleType::Int32, "Int32", 4},
    {SampleType::UInt32, "UInt32", 4},
    {SampleType::Int64, "Int64", 8},
    {SampleType::UInt64, "UInt64", 8},
    {SampleType::Float, "Float", 4},
    {SampleType::Double, "Double", 8},
}};

const TypeRow* Find(SampleType type) {
  const auto it = std::find_if(kTypes.begin(), kTypes.end(),
                               [type](const TypeRow& row) { return row.type == type; });
  return it == kTypes.end() ? nullptr : &*it;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator std::equal also compares lengths, so "int16" matches "Int16" but "Int1" does
  // not.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::size_t SampleSize(SampleType type) {
  const TypeRow* row = Find(type);
  return row == nullptr ? 0 : row->size;
}

std::string_view SampleTypeName(SampleType type) {
  const TypeRow* row = Find(type);
  return row == nullptr ? std::string_view{} : row->name;
}

std::optional<SampleType> SampleTypeFromNameIgnoringCase(std::string_view name) {
  // The first match in table order wins.
  for (const TypeRow& row : kTypes) {
    if (EqualIgnoringCase(row.name, name)) {
      return row.type;
    }
  }
  return std::nullopt;
}

}  // namespace zembo::sim
