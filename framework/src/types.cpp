/*
 * Maps each data type to its name and to its size in bytes through one fixed table, searched
 * linearly in both directions; types missing from the table get an empty name and size 0.
 */
#include "hvl/tcr/common/types.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace hvl::tcr::common {

namespace {

struct TypeRow {
  DataType type;
  std::string_view name;
  std::size_t size;
};

// String's size of 0 means DataTypeSize gives the same answer for it as for a type the table
// lacks.
constexpr std::array<TypeRow, 11> kTypes{{
    {DataType::Char, "Char", 1},
    {DataType::String, "String", 0},
    {DataType::Byte, "Byte", 1},
    {DataType::Int16, "Int16", 2},
    {DataType::UInt16, "UInt16", 2},
    {DataType::Int32, "Int32", 4},
    {DataType::UInt32, "UInt32", 4},
    {DataType::Int64, "Int64", 8},
    {DataType::UInt64, "UInt64", 8},
    {DataType::Float, "Float", 4},
    {DataType::Double, "Double", 8},
}};

const TypeRow* Find(DataType type) {
  const auto it = std::find_if(kTypes.begin(), kTypes.end(),
                               [type](const TypeRow& row) { return row.type == type; });
  return it == kTypes.end() ? nullptr : &*it;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

std::string_view DataTypeName(DataType type) {
  const TypeRow* row = Find(type);
  // An empty view marks a type the table does not hold.
  return row == nullptr ? std::string_view{} : row->name;
}

std::optional<DataType> DataTypeFromName(std::string_view name) {
  for (const auto& row : kTypes) {
    if (row.name == name) {
      return row.type;
    }
  }
  return std::nullopt;
}

// Both sides are upper-cased, so "int32" and "INT32" both give Int32, while DataTypeFromName
// accepts only "Int32".
std::optional<DataType> DataTypeFromNameIgnoringCase(std::string_view name) {
  const std::string wanted = Upper(name);
  for (const auto& row : kTypes) {
    if (Upper(row.name) == wanted) {
      return row.type;
    }
  }
  return std::nullopt;
}

std::size_t DataTypeSize(DataType type) {
  const TypeRow* row = Find(type);
  return row == nullptr ? 0 : row->size;
}

const std::vector<DataType>& AllDataTypes() {
  // Built once on the first call, and sorted by the enum's values rather than by table order.
  static const std::vector<DataType> all = [] {
    std::vector<DataType> types;
    for (const auto& row : kTypes) {
      types.push_back(row.type);
    }
    std::sort(types.begin(), types.end());
    return types;
  }();
  return all;
}

}  // namespace hvl::tcr::common
