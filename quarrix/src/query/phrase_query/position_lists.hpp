#pragma once
// Set operations on ascending lists of positions, as the phrase scorers compare them.
#include <cstdint>
#include <vector>

namespace quarrix {

// Walks two ascending lists and calls `on_common(index in left)` for each value both hold.
template <typename OnCommon>
void walk_common(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right, OnCommon on_common) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      on_common(i);
      ++i;
      ++j;
    }
  }
}

// The values common to two ascending lists, kept in place in `left`.
inline void intersect_in_place(std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
  std::size_t w = 0;
  walk_common(left, right, [&](std::size_t i) { left[w++] = left[i]; });
  left.resize(w);
}

// How many values two ascending lists have in common.
inline std::uint64_t count_common(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
  std::uint64_t n = 0;
  walk_common(left, right, [&](std::size_t) { ++n; });
  return n;
}

}  // namespace quarrix
