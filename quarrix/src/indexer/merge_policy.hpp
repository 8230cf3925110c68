/*
 * Defines how merges are chosen: a policy receives segment metas and returns groups of segment
 * ids, each group one proposed merge. It only decides; carrying the merge out is left to the
 * caller.
 */
#pragma once
// Which segments to merge together: the log-sized levels policy every index writer starts with, and a
// policy that never merges.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarrix/src/index/segment_meta.hpp"

namespace quarrix {

// May hold a single id, when a level is taken for its deletes alone.
struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug_text() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

class NoMergePolicy final : public MergePolicy {
 public:
  std::string debug_text() const override { return "NoMergePolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override { return {}; }
};

class LogMergePolicy final : public MergePolicy {
 public:
  std::uint64_t min_num_segments = 8;
  // Compared with the live documents of each segment, not with the total of a merge.
  std::uint64_t max_docs_before_merge = 10'000'000;
  std::uint32_t min_layer_size = 10'000;
  // In log2 units: 0.75 is a size factor of about 1.68.
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0F;

  std::string debug_text() const override;
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
};

}  // namespace quarrix
