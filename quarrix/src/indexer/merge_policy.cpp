/*
 * Groups segments of similar size into levels and proposes a merge for a level that has enough
 * members or a heavily deleted one. Segments with too many live documents are dropped first, the
 * rest are sorted by descending max_doc, and one pass cuts them into levels. It works only from
 * the metas passed in and the policy's settings.
 */
#include "quarrix/src/indexer/merge_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace quarrix {

std::string LogMergePolicy::debug_text() const {
  std::ostringstream out;
  out << "LogMergePolicy { min_num_segments: " << min_num_segments
      << ", max_docs_before_merge: " << max_docs_before_merge << ", min_layer_size: " << min_layer_size
      << ", level_log_size: " << level_log_size << ", del_docs_ratio_before_merge: " << del_docs_ratio_before_merge
      << " }";
  return out.str();
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  const auto live = [](const SegmentMeta& m) { return m.max_doc() - m.num_deleted_docs(); };
  const auto limit = static_cast<std::uint32_t>(max_docs_before_merge);
  std::vector<SegmentMeta> kept;
  for (const SegmentMeta& m : segments) {
    if (live(m) <= limit) kept.push_back(m);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });

  std::vector<std::vector<SegmentMeta>> levels;
  double running = std::numeric_limits<double>::max();
  double level_key = std::numeric_limits<double>::quiet_NaN();
  for (const SegmentMeta& m : kept) {
    // Small segments count as min_layer_size, so by default those of 50 and 9,000 live documents
    // land in the same level.
    const std::uint32_t size = std::max(live(m), min_layer_size);
    const double s = std::log2(static_cast<double>(size));
    // The first segment of a level fixes its floor: with 0.75, a level opened at 100,000 documents
    // reaches down to about 59,460.
    if (s < running - level_log_size) running = s;
    // The empty check comes first, so the NaN key is not compared; afterwards the key differs only
    // when a new level starts.
    if (levels.empty() || running != level_key) {
      levels.emplace_back();
      level_key = running;
    }
    levels.back().push_back(m);
  }

  std::vector<MergeCandidate> out;
  for (const auto& level : levels) {
    bool take = level.size() >= min_num_segments;
    for (const SegmentMeta& m : level) {
      const float ratio = m.max_doc() == 0 ? 0.0F
                                           : static_cast<float>(m.num_deleted_docs()) / static_cast<float>(m.max_doc());
      // One such segment takes its whole level, even when it is alone there. The comparison is
      // strict: a ratio of exactly 1.0 does not pass the default.
      if (ratio > del_docs_ratio_before_merge) take = true;
    }
    if (!take) continue;
    MergeCandidate c;
    for (const SegmentMeta& m : level) c.segment_ids.push_back(m.id());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quarrix
