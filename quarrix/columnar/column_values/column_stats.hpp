#pragma once
// Statistics written ahead of every u64 codec, and the fitted line of the two linear codecs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/columnar/column_values/exact_divisor.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::columnar {

struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  // Bytes of the four VInts: min, gcd, (max - min) / gcd, num_rows.
  std::uint64_t num_bytes() const;
  void serialize(std::vector<std::uint8_t>& out) const;
  // Reads the four VInts from the front of `cursor` and advances it.
  static IoResult<ColumnStats> deserialize(std::span<const std::uint8_t>& cursor);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

class ColumnStatsCollector {
 public:
  void collect(std::uint64_t value);
  ColumnStats stats() const;

 private:
  std::uint32_t num_rows_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  std::optional<std::uint64_t> gcd_;
  std::optional<ExactDivisor> divisor_;  // for the current gcd
};

// value(x) = intercept + ((slope as signed 32.32 fixed point) * x), wrapping.
struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  std::uint64_t eval(std::uint32_t x) const {
    const std::uint64_t product = slope * static_cast<std::uint64_t>(x);
    return intercept + static_cast<std::uint64_t>(static_cast<std::int64_t>(product) >> 32);
  }
  // Fits a non-empty list so that no residual value - eval(i) wraps below zero.
  static Line train(std::span<const std::uint64_t> values);

  friend bool operator==(const Line&, const Line&) = default;
};

std::size_t vint_len(std::uint64_t value);

}  // namespace quarrix::columnar
