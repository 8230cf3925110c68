/*
 * Gathers the minimum, maximum, row count and greatest common divisor of a stream of u64 values,
 * encodes them as four VInts, and fits a line through a list of values. The collector takes one
 * value at a time; its stats() result is what serialize writes and deserialize reads back. The
 * spread is stored divided by the gcd, so a zero gcd is rejected on reading.
 */
#include "quarrix/columnar/column_values/column_stats.hpp"

#include <numeric>
#include <stdexcept>

#include "quarrix/common/vint.hpp"

namespace quarrix::columnar {

std::size_t vint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 128) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Has to measure the same four numbers that serialize writes, or the size and the bytes disagree.
std::uint64_t ColumnStats::num_bytes() const {
  return vint_len(min_value) + vint_len(gcd) + vint_len((max_value - min_value) / gcd) + vint_len(num_rows);
}

void ColumnStats::serialize(std::vector<std::uint8_t>& out) const {
  vint_write_u64(min_value, out);
  vint_write_u64(gcd, out);
  vint_write_u64((max_value - min_value) / gcd, out);
  vint_write_u64(num_rows, out);
}

IoResult<ColumnStats> ColumnStats::deserialize(std::span<const std::uint8_t>& cursor) {
  ColumnStats stats;
  auto min = vint_read_u64(cursor);
  if (!min) return io_fail(min.error());
  auto gcd = vint_read_u64(cursor);
  if (!gcd) return io_fail(gcd.error());
  if (*gcd == 0) return io_fail(IoError::invalid_data("GCD of 0 is forbidden"));
  auto amplitude = vint_read_u64(cursor);
  if (!amplitude) return io_fail(amplitude.error());
  auto rows = vint_read_u64(cursor);
  if (!rows) return io_fail(rows.error());
  if (*rows > UINT32_MAX) return io_fail(IoError::invalid_data("Row count of column values exceeds u32"));
  stats.min_value = *min;
  stats.gcd = *gcd;
  stats.max_value = *min + *gcd * *amplitude;
  stats.num_rows = static_cast<std::uint32_t>(*rows);
  return stats;
}

void ColumnStatsCollector::collect(std::uint64_t value) {
  if (num_rows_++ == 0) {
    first_ = min_ = max_ = value;
    return;
  }
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  // Distances to the first value have the same gcd as distances to the minimum, since both are
  // among the values: 10, 16, 6 gives distances 6 and 4, so gcd 2, which also divides 4, 10 and 0
  // above the minimum 6.
  const std::uint64_t d = value >= first_ ? value - first_ : first_ - value;
  if (d == 0) return;
  if (!gcd_) {
    gcd_ = d;
    divisor_ = ExactDivisor(d);
  } else if (*gcd_ != 1 && !divisor_->divides(d)) {
    gcd_ = std::gcd(d, *gcd_);
    divisor_ = ExactDivisor(*gcd_);
  }
}

ColumnStats ColumnStatsCollector::stats() const {
  ColumnStats s;
  // With no rows or only equal values no gcd was found; 1 keeps the later division valid.
  s.gcd = gcd_.value_or(1);
  s.num_rows = num_rows_;
  if (num_rows_ > 0) {
    s.min_value = min_;
    s.max_value = max_;
  }
  return s;
}

Line Line::train(std::span<const std::uint64_t> values) {
  if (values.empty()) throw std::logic_error("assertion failed: !values.is_empty()");
  const std::size_t n = values.size();
  if (n == 1) return Line{};
  const std::uint64_t first = values.front();
  const std::uint64_t last = values.back();
  const std::uint64_t dy = last - first;
  std::uint64_t slope = 0;
  if (dy <= (1ULL << 63)) {
    if (dy < (1ULL << 32)) slope = (dy << 32) / (n - 1);
  } else {
    const std::uint64_t e = first - last;
    // The complement lies one below the negated quotient, so a falling line rounds down: 10, 8, 6
    // evaluates to 0, -3, -5 before the intercept, which becomes 10.
    if (e < (1ULL << 32)) slope = ~((e << 32) / (n - 1));
  }
  Line line{slope, 0};
  // Candidates are ranked by their distance from a point 2^32 - 1 below the first value, so one
  // slightly under the first still ranks lower after wrapping past zero.
  const std::uint64_t base = first - ((1ULL << 32) - 1);
  std::uint64_t best_key = UINT64_MAX;
  std::uint64_t best = first;
  bool have = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t candidate = values[i] - line.eval(static_cast<std::uint32_t>(i));
    const std::uint64_t key = candidate - base;
    if (!have || key < best_key) {
      best_key = key;
      best = candidate;
      have = true;
    }
  }
  line.intercept = best;
  return line;
}

}  // namespace quarrix::columnar
