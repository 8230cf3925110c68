#include "quarrix/src/indexer/merge_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarrix {
namespace {

struct Seg {
  std::uint32_t max_doc;
  std::uint32_t deleted;
};

SegmentId id_of(std::size_t i) {
  SegmentId::Bytes bytes{};
  bytes[0] = static_cast<unsigned char>(i + 1);
  return SegmentId(bytes);
}

// Candidates as lists of input positions.
std::vector<std::vector<std::size_t>> candidates(const MergePolicy& policy, const std::vector<Seg>& segs) {
  SegmentMetaInventory inventory;
  std::vector<SegmentMeta> metas;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::optional<DeleteMeta> deletes;
    if (segs[i].deleted > 0) deletes = DeleteMeta{segs[i].deleted, 1};
    metas.push_back(inventory.track(InnerSegmentMeta{id_of(i), segs[i].max_doc, deletes}));
  }
  std::vector<std::vector<std::size_t>> out;
  for (const MergeCandidate& c : policy.compute_merge_candidates(metas)) {
    std::vector<std::size_t> positions;
    for (const SegmentId& id : c.segment_ids) {
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (id_of(i) == id) positions.push_back(i);
      }
    }
    out.push_back(positions);
  }
  return out;
}

TEST(MergePolicyTest, LogPolicyLevels) {
  LogMergePolicy defaults;
  using Out = std::vector<std::vector<std::size_t>>;
  EXPECT_EQ(candidates(defaults, {}), Out{});
  EXPECT_EQ(candidates(defaults, std::vector<Seg>(8, {1000, 0})), (Out{{0, 1, 2, 3, 4, 5, 6, 7}}));
  EXPECT_EQ(candidates(defaults, std::vector<Seg>(7, {1000, 0})), Out{});
  // Too large to take part.
  EXPECT_EQ(candidates(defaults, std::vector<Seg>(8, {10'000'001, 0})), Out{});
  // Order by max_doc, largest first, ties in input order.
  EXPECT_EQ(candidates(defaults, {{10, 0}, {500, 0}, {10, 0}, {20, 0}, {500, 0}, {1, 0}, {2, 0}, {3, 0}}),
            (Out{{1, 4, 3, 0, 2, 7, 6, 5}}));

  LogMergePolicy two;
  two.min_num_segments = 2;
  // log2 sizes 16.61 and 15.61 are more than 0.75 apart: two levels of one.
  EXPECT_EQ(candidates(two, {{100'000, 0}, {50'000, 0}}), Out{});
  EXPECT_EQ(candidates(two, {{100'000, 0}, {80'000, 0}, {50'000, 0}, {40'000, 0}}), (Out{{0, 1}, {2, 3}}));
  // A segment with more live documents than the one before it (sorted by max_doc) joins its level.
  EXPECT_EQ(candidates(two, {{200'000, 150'000}, {40'000, 0}}), (Out{{0, 1}}));

  LogMergePolicy by_deletes;
  by_deletes.del_docs_ratio_before_merge = 0.5F;
  EXPECT_EQ(candidates(by_deletes, {{1000, 600}, {1000, 0}}), (Out{{0, 1}}));
  EXPECT_EQ(candidates(defaults, {{1000, 999}, {1000, 0}}), Out{});

  EXPECT_EQ(candidates(NoMergePolicy(), std::vector<Seg>(20, {10, 0})), Out{});
  EXPECT_EQ(NoMergePolicy().debug_text(), "NoMergePolicy");
}

}  // namespace
}  // namespace quarrix
