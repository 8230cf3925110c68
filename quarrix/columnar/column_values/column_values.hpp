/*
 * Gives columns of different types one way to be read by row, in batches, by value range or
 * through an iterator, and converts typed values to u64 and back. A concrete column supplies
 * get_val, its bounds and its row count; the generic batch, span and range methods are loops over
 * get_val that a column may override with something faster. The views hold another column by
 * shared pointer, which keeps it alive, and convert on each call instead of copying its values.
 */
#pragma once
// The read interface of every column's values (one value per row, rows from 0), the order-preserving
// mappings that store typed values as u64, and the re-typing views used by merges.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace quarrix::columnar {

using u128 = unsigned __int128;
// An IPv6 address in network byte order.
using Ipv6Addr = std::array<std::uint8_t, 16>;

// The first byte ends up most significant, so the numeric order of the result equals the
// byte-by-byte order that std::array uses for its comparisons.
inline u128 ipv6_to_u128(const Ipv6Addr& addr) {
  u128 v = 0;
  for (std::uint8_t b : addr) v = (v << 8) | b;
  return v;
}
// Fills from the last byte backwards, taking the low eight bits each time; the exact inverse of
// ipv6_to_u128.
inline Ipv6Addr u128_to_ipv6(u128 v) {
  Ipv6Addr out{};
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// A point in time stored as its signed 64-bit timestamp.
struct DateTime {
  std::int64_t timestamp = 0;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Left undefined on purpose of the type system: using a type without a specialization below fails
// to compile.
template <typename T>
struct ValueMapping;

template <>
struct ValueMapping<std::uint64_t> {
  static std::uint64_t to_u64(std::uint64_t v) { return v; }
  static std::uint64_t from_u64(std::uint64_t u) { return u; }
};
template <>
struct ValueMapping<std::uint32_t> {
  static std::uint64_t to_u64(std::uint32_t v) { return v; }
  static std::uint32_t from_u64(std::uint64_t u) { return static_cast<std::uint32_t>(u); }
};
template <>
struct ValueMapping<std::int64_t> {
  // Flipping the sign bit moves negative numbers below the others: -1 becomes 0x7FFFFFFFFFFFFFFF
  // and 0 becomes 0x8000000000000000. Applying the same flip again restores the value.
  static std::uint64_t to_u64(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (1ULL << 63); }
  static std::int64_t from_u64(std::uint64_t u) { return static_cast<std::int64_t>(u ^ (1ULL << 63)); }
};
template <>
struct ValueMapping<DateTime> {
  static std::uint64_t to_u64(DateTime v) { return ValueMapping<std::int64_t>::to_u64(v.timestamp); }
  static DateTime from_u64(std::uint64_t u) { return DateTime{ValueMapping<std::int64_t>::from_u64(u)}; }
};
template <>
struct ValueMapping<bool> {
  static std::uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static bool from_u64(std::uint64_t u) { return u != 0; }
};
template <>
struct ValueMapping<double> {
  static std::uint64_t to_u64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // Non-negative numbers get the top bit set and so sort above the negative ones. Negative
    // numbers have all bits inverted, because their raw bits grow as the value falls: -1.0 becomes
    // 0x400FFFFFFFFFFFFF, below 1.0 at 0xBFF0000000000000.
    return (bits >> 63) == 0 ? bits | (1ULL << 63) : ~bits;
  }
  static double from_u64(std::uint64_t u) {
    // A set top bit marks a number that was non-negative, so only that bit is cleared; otherwise
    // the full inversion is undone.
    return std::bit_cast<double>((u >> 63) != 0 ? u & ~(1ULL << 63) : ~u);
  }
};

template <typename T>
class ColumnValues;

template <typename T>
class ColumnValueIter {
 public:
  ColumnValueIter(std::shared_ptr<const ColumnValues<T>> column, std::uint32_t end)
      : column_(std::move(column)), end_(end) {}
  // Returns nothing once the end given at construction is reached, and keeps doing so on further
  // calls.
  std::optional<T> next() {
    if (pos_ >= end_) return std::nullopt;
    return column_->get_val(pos_++);
  }

 private:
  // Shared ownership lets the iterator outlive the pointer it was created from.
  std::shared_ptr<const ColumnValues<T>> column_;
  std::uint32_t pos_ = 0;
  std::uint32_t end_;
};

// Immutable values of one column, shared by its holders. Concrete types are reached by
// std::dynamic_pointer_cast.
template <typename T>
class ColumnValues : public std::enable_shared_from_this<ColumnValues<T>> {
 public:
  virtual ~ColumnValues() = default;

  // `row` below num_rows(); other rows are outside the contract but never read outside the data.
  virtual T get_val(std::uint32_t row) const = 0;

  // Output slot i belongs to indexes[i], so indexes may be unordered or repeated. Differing
  // lengths throw before anything is written.
  virtual void get_val_batch(std::span<const std::uint32_t> indexes, std::span<T> output) const {
    if (indexes.size() != output.size()) throw std::logic_error("assertion failed: indexes.len() == output.len()");
    for (std::size_t i = 0; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
  }
  // This generic form fills every slot with a value and leaves none empty.
  virtual void get_val_batch_opt(std::span<const std::uint32_t> indexes, std::span<std::optional<T>> output) const {
    if (indexes.size() != output.size()) throw std::logic_error("assertion failed: indexes.len() == output.len()");
    for (std::size_t i = 0; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
  }
  virtual void get_val_span(std::uint32_t start_row, std::span<T> output) const {
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = get_val(start_row + static_cast<std::uint32_t>(i));
  }
  // Appends the rows of [row_start, row_end) whose value lies in [low, high], ascending. The generic
  // form filters every row below min(row_end, num_rows()).
  virtual void rows_in_value_range(T low, T high, std::uint32_t row_start, std::uint32_t row_end,
                                   std::vector<std::uint32_t>& rows) const {
    if (high < low) return;
    const std::uint32_t end = std::min(row_end, num_rows());
    for (std::uint32_t r = row_start; r < end; ++r) {
      const T v = get_val(r);
      if (!(v < low) && !(high < v)) rows.push_back(r);
    }
  }
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual std::uint32_t num_rows() const = 0;

  // The column must already be owned by a std::shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  ColumnValueIter<T> iter_values() const { return ColumnValueIter<T>(this->shared_from_this(), num_rows()); }
};

template <typename T>
using ColumnValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// Shows a typed column as its stored u64 form (merges work on u64).
template <typename T>
class U64View final : public ColumnValues<std::uint64_t> {
 public:
  explicit U64View(ColumnValuesPtr<T> inner) : inner_(std::move(inner)) {}
  std::uint64_t get_val(std::uint32_t row) const override { return ValueMapping<T>::to_u64(inner_->get_val(row)); }
  void rows_in_value_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                           std::vector<std::uint32_t>& rows) const override {
    if (high < low) return;
    // Converts the two bounds rather than every row, so an inner column with its own range search
    // still gets to use it.
    inner_->rows_in_value_range(ValueMapping<T>::from_u64(low), ValueMapping<T>::from_u64(high), start, end, rows);
  }
  std::uint64_t min_value() const override { return ValueMapping<T>::to_u64(inner_->min_value()); }
  std::uint64_t max_value() const override { return ValueMapping<T>::to_u64(inner_->max_value()); }
  std::uint32_t num_rows() const override { return inner_->num_rows(); }

 private:
  ColumnValuesPtr<T> inner_;
};

// Shows a u64 or i64 column as f64; value bounds go back by truncation toward zero, saturating.
template <typename T>
class F64CastView final : public ColumnValues<double> {
  static_assert(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>);

 public:
  explicit F64CastView(ColumnValuesPtr<T> inner) : inner_(std::move(inner)) {}
  // Integers beyond 2^53 may be rounded to a neighbouring double here, as in min_value and
  // max_value.
  double get_val(std::uint32_t row) const override { return static_cast<double>(inner_->get_val(row)); }
  void rows_in_value_range(double low, double high, std::uint32_t start, std::uint32_t end,
                           std::vector<std::uint32_t>& rows) const override {
    inner_->rows_in_value_range(cast_bound(low), cast_bound(high), start, end, rows);
  }
  double min_value() const override { return static_cast<double>(inner_->min_value()); }
  double max_value() const override { return static_cast<double>(inner_->max_value()); }
  std::uint32_t num_rows() const override { return inner_->num_rows(); }

  // Examples for i64: -1.5 gives -1, 1e30 gives the largest i64, and NaN gives 0. For u64 a
  // negative bound gives 0.
  static T cast_bound(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The largest 64-bit integer rounds up to a power of two as a double, so the test has to
    // include equality. Anything that passes both tests fits T, which the cast below needs, as
    // converting an out-of-range double is undefined.
    if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(t);
  }

 private:
  ColumnValuesPtr<T> inner_;
};

}  // namespace quarrix::columnar
