#pragma once
// The ranked hit list of several indexes: every index's best hits merged under one total order and
// cut to the limit.

#include <cstdint>
#include <vector>

#include "quarrix/src/query/top_score_search.hpp"

namespace quarrix::client {

struct MultiIndexHit {
  std::uint64_t index_ord = 0;
  std::uint32_t segment_ord = 0;
  std::uint32_t doc_id = 0;
  float score = 0.0F;
  friend bool operator==(const MultiIndexHit&, const MultiIndexHit&) = default;
};

// Score descending under the IEEE-754 total order (+NaN first, +0.0 before -0.0), then index
// ordinal, segment ordinal and document id ascending. No two distinct hits tie.
bool hit_ranks_before(const MultiIndexHit& a, const MultiIndexHit& b);

// The hits of every index (each index's list in its own order, indexes by ordinal) merged, ranked
// and cut to at most `limit` entries. Holds no more entries than the lists together.
std::vector<MultiIndexHit> merge_index_hits(const std::vector<std::vector<ScoredDoc>>& per_index, std::uint64_t limit);

}  // namespace quarrix::client
