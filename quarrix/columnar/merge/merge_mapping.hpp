#pragma once
// How the rows of merged segments become the rows of the new one: segments stacked one after the
// other, or an explicit list of (segment, old row) per new row when some rows were deleted.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "quarrix/common/bit_set.hpp"

namespace quarrix::columnar {

struct RowAddress {
  std::uint32_t segment_ord = 0;
  std::uint32_t row_id = 0;
  friend bool operator==(const RowAddress&, const RowAddress&) = default;
};

struct StackedMapping {
  // Entry s: the row counts of segments 0..s added together.
  std::vector<std::uint32_t> cumulative_row_counts;
};

struct ShuffledMapping {
  std::vector<RowAddress> new_to_old;
  // Per segment; none when every row of the segment is alive.
  std::vector<std::optional<BitSet>> alive;
};

class MergeMapping {
 public:
  MergeMapping(StackedMapping s) : v_(std::move(s)) {}
  MergeMapping(ShuffledMapping s) : v_(std::move(s)) {}

  const StackedMapping* stacked() const { return std::get_if<StackedMapping>(&v_); }
  const ShuffledMapping* shuffled() const { return std::get_if<ShuffledMapping>(&v_); }

  std::uint32_t num_new_rows() const {
    if (auto* s = stacked()) return s->cumulative_row_counts.empty() ? 0 : s->cumulative_row_counts.back();
    return static_cast<std::uint32_t>(shuffled()->new_to_old.size());
  }
  // The alive set of a segment under a shuffled mapping (none for stacked, or all rows alive).
  const BitSet* alive(std::size_t segment) const {
    auto* s = shuffled();
    if (!s) return nullptr;
    if (segment >= s->alive.size()) throw std::out_of_range("segment ordinal outside the alive sets");
    return s->alive[segment] ? &*s->alive[segment] : nullptr;
  }
  // First new row of a segment under a stacked mapping.
  std::uint32_t stacked_offset(std::size_t segment) const {
    const auto& c = stacked()->cumulative_row_counts;
    return segment == 0 ? 0 : c.at(segment - 1);
  }

 private:
  std::variant<StackedMapping, ShuffledMapping> v_;
};

}  // namespace quarrix::columnar
