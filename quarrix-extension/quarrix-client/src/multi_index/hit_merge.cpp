/*
 * Flattens the per-index lists into one vector, tags each hit with its list's position, then sorts
 * and truncates it.
 */
#include "quarrix-extension/quarrix-client/src/multi_index/hit_merge.hpp"

#include <algorithm>

namespace quarrix::client {

bool hit_ranks_before(const MultiIndexHit& a, const MultiIndexHit& b) {
  // Integer keys give NaN a place; comparing the floats directly would break the strict ordering
  // std::sort needs.
  const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  if (a.index_ord != b.index_ord) return a.index_ord < b.index_ord;
  if (a.segment_ord != b.segment_ord) return a.segment_ord < b.segment_ord;
  return a.doc_id < b.doc_id;
}

std::vector<MultiIndexHit> merge_index_hits(const std::vector<std::vector<ScoredDoc>>& per_index, std::uint64_t limit) {
  std::size_t total = 0;
  for (const auto& hits : per_index) total += hits.size();
  std::vector<MultiIndexHit> merged;
  merged.reserve(total);
  for (std::size_t i = 0; i < per_index.size(); ++i) {
    for (const ScoredDoc& hit : per_index[i]) merged.push_back({i, hit.segment_ord, hit.doc_id, hit.score});
  }
  std::sort(merged.begin(), merged.end(), hit_ranks_before);
  // Compared in 64 bits first, so the cast only sees a limit below the current size.
  if (merged.size() > limit) merged.resize(static_cast<std::size_t>(limit));
  return merged;
}

}  // namespace quarrix::client
