#pragma once
// The compact records a column writer appends per recorded value: one metadata byte (bit 7 zero,
// bit 6 the kind, bits 5..0 the payload length) and a payload with high zero bytes dropped.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarrix/columnar/column_values/column_values.hpp"

namespace quarrix::columnar {

enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };

const char* numerical_type_name(NumericalType t);

struct NumericalValue {
  NumericalType type = NumericalType::U64;
  std::uint64_t bits = 0;  // the i64 two's complement, the u64, or the f64 bit pattern

  static NumericalValue i64(std::int64_t v) { return {NumericalType::I64, static_cast<std::uint64_t>(v)}; }
  static NumericalValue u64(std::uint64_t v) { return {NumericalType::U64, v}; }
  static NumericalValue f64(double v) { return {NumericalType::F64, std::bit_cast<std::uint64_t>(v)}; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  double as_f64() const { return std::bit_cast<double>(bits); }
  // "I64(-5)", "U64(7)", "F64(2.5)"
  std::string to_string() const;
  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;
};

enum class OpKind : std::uint8_t { StartDoc = 0, Value = 1 };

template <typename V>
struct ColumnOperation {
  OpKind kind = OpKind::StartDoc;
  std::uint32_t doc = 0;
  V value{};
  friend bool operator==(const ColumnOperation&, const ColumnOperation&) = default;
};

void encode_start_doc(std::uint32_t doc, std::vector<std::uint8_t>& out);
void encode_value(NumericalValue v, std::vector<std::uint8_t>& out);
void encode_value(bool v, std::vector<std::uint8_t>& out);
void encode_value(const Ipv6Addr& v, std::vector<std::uint8_t>& out);
void encode_value(std::uint32_t unordered_id, std::vector<std::uint8_t>& out);

// Decodes a whole operation list. A list that does not decode is an internal fault (the writer
// never produces one) and throws std::logic_error.
template <typename V>
void decode_operations(std::span<const std::uint8_t> bytes, std::vector<ColumnOperation<V>>& out);

}  // namespace quarrix::columnar
