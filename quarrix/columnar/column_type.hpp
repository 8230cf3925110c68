#pragma once
// The one-byte code that ends every column key and says how the column's bytes are read.

#include <cstdint>
#include <optional>

namespace quarrix::columnar {

enum class ColumnType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7 };

inline std::optional<ColumnType> column_type_from_code(std::uint8_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}

inline const char* column_type_name(ColumnType t) {
  static constexpr const char* kNames[] = {"I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime"};
  return kNames[static_cast<std::uint8_t>(t)];
}

}  // namespace quarrix::columnar
