#pragma once
// 128-bit values (IP addresses) stored as compact codes: the value space is cut into a few ranges
// that cover every stored value, their values numbered from 1, and each row's number bit-packed.
// A blank run is cut out only when the bits it saves over all rows pay for the cut.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/bitpacker/bitpacker.hpp"
#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/column_values/column_values.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix::columnar {

inline constexpr u128 kU128Max = ~u128{0};

struct CompactRange {
  u128 start = 0;
  u128 end = 0;  // inclusive
  std::uint32_t compact_start = 1;
  friend bool operator==(const CompactRange&, const CompactRange&) = default;
};

class CompactSpace {
 public:
  explicit CompactSpace(std::vector<CompactRange> ranges) : ranges_(std::move(ranges)) {}
  std::optional<std::uint32_t> to_compact(u128 value) const;
  std::optional<u128> from_compact(std::uint32_t code) const;
  const std::vector<CompactRange>& ranges() const { return ranges_; }
  // The code of the last value of the last range.
  std::uint32_t last_code() const;

 private:
  std::vector<CompactRange> ranges_;
};

// From the sorted distinct values and the number of rows (the weight of one saved bit). Nothing
// when the codes would need more than 32 bits.
std::optional<CompactSpace> try_build_compact_space(std::span<const u128> sorted_distinct, std::uint32_t num_vals);
// The same; codes over 32 bits stop with "assertion failed: amplitude_bits <= 32".
CompactSpace build_compact_space(std::span<const u128> sorted_distinct, std::uint32_t num_vals);

// Writes the 128-bit column values of `rows` (in row order): header, packed codes, footer.
IoStatus write_u128_column_values(std::span<const u128> rows, ByteSink& sink);

// Reads the header (VInt value count, codec byte 1) from the front of `bytes` and advances past it.
IoResult<std::uint32_t> read_u128_codec_header(OwnedBytes& bytes);

class CompactSpaceColumn {
 public:
  // The bytes after the header.
  static IoResult<std::shared_ptr<const CompactSpaceColumn>> open(OwnedBytes bytes);

  std::uint32_t code(std::uint32_t row) const { return static_cast<std::uint32_t>(unpacker_.get(row, data_.as_slice())); }
  // The value of a row; a code without a range (only in damaged data) reads as 0.
  u128 value(std::uint32_t row) const { return space_.from_compact(code(row)).value_or(0); }
  u128 min_value() const { return min_; }
  u128 max_value() const { return max_; }
  std::uint32_t num_rows() const { return num_rows_; }
  const CompactSpace& space() const { return space_; }
  std::uint8_t num_bits() const { return unpacker_.num_bits(); }

  void rows_in_value_range(u128 low, u128 high, std::uint32_t start, std::uint32_t end,
                           std::vector<std::uint32_t>& rows) const;
  void rows_in_code_range(std::uint32_t low, std::uint32_t high, std::uint32_t start, std::uint32_t end,
                          std::vector<std::uint32_t>& rows) const;

  CompactSpaceColumn(OwnedBytes data, bitpacker::BitpackedReader unpacker, u128 min, u128 max,
                     std::uint32_t num_rows, CompactSpace space)
      : data_(std::move(data)), unpacker_(unpacker), min_(min), max_(max), num_rows_(num_rows), space_(std::move(space)) {}

 private:
  OwnedBytes data_;
  bitpacker::BitpackedReader unpacker_;
  u128 min_;
  u128 max_;
  std::uint32_t num_rows_;
  CompactSpace space_;
};

// The opened column as IPv6 addresses.
class IpAddrColumnValues final : public ColumnValues<Ipv6Addr> {
 public:
  explicit IpAddrColumnValues(std::shared_ptr<const CompactSpaceColumn> col) : col_(std::move(col)) {}
  Ipv6Addr get_val(std::uint32_t row) const override { return u128_to_ipv6(col_->value(row)); }
  void rows_in_value_range(Ipv6Addr low, Ipv6Addr high, std::uint32_t start, std::uint32_t end,
                           std::vector<std::uint32_t>& rows) const override {
    col_->rows_in_value_range(ipv6_to_u128(low), ipv6_to_u128(high), start, end, rows);
  }
  Ipv6Addr min_value() const override { return u128_to_ipv6(col_->min_value()); }
  Ipv6Addr max_value() const override { return u128_to_ipv6(col_->max_value()); }
  std::uint32_t num_rows() const override { return col_->num_rows(); }

 private:
  std::shared_ptr<const CompactSpaceColumn> col_;
};

// The opened column as its raw compact codes (what range queries filter).
class CompactCodeColumnValues final : public ColumnValues<std::uint32_t> {
 public:
  explicit CompactCodeColumnValues(std::shared_ptr<const CompactSpaceColumn> col) : col_(std::move(col)) {}
  std::uint32_t get_val(std::uint32_t row) const override { return col_->code(row); }
  void rows_in_value_range(std::uint32_t low, std::uint32_t high, std::uint32_t start, std::uint32_t end,
                           std::vector<std::uint32_t>& rows) const override {
    col_->rows_in_code_range(low, high, start, end, rows);
  }
  std::uint32_t min_value() const override { return col_->space().to_compact(col_->min_value()).value_or(0); }
  std::uint32_t max_value() const override { return col_->space().to_compact(col_->max_value()).value_or(0); }
  std::uint32_t num_rows() const override { return col_->num_rows(); }

 private:
  std::shared_ptr<const CompactSpaceColumn> col_;
};

}  // namespace quarrix::columnar
