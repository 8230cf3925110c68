// The merged ranking of several indexes' hits under its total order.
#include "quarrix-extension/quarrix-client/src/multi_index/hit_merge.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quarrix::client {
namespace {

TEST(HitMerge, TotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    MultiIndexHit first, second;  // `first` ranks before `second`
  };
  // The hits are written as index, segment, document, score. The signed zero and NaN rows need
  // more than `<`, which finds the zeros equal and is false for a NaN. There the expected winner
  // has the higher index, so falling back to the index tie-break would fail the row.
  const std::vector<Case> cases = {
      {"higher score", {1, 0, 0, 2.0F}, {0, 0, 0, 1.0F}},
      {"equal scores: lower index", {0, 5, 9, 1.0F}, {1, 0, 0, 1.0F}},
      {"same index: lower segment", {1, 0, 9, 1.0F}, {1, 1, 0, 1.0F}},
      {"same segment: lower document", {1, 1, 3, 1.0F}, {1, 1, 4, 1.0F}},
      {"+0.0 before -0.0", {1, 0, 0, 0.0F}, {0, 0, 0, -0.0F}},
      {"positive NaN above everything", {1, 0, 0, nan}, {0, 0, 0, inf}},
      {"negative NaN below everything", {0, 0, 0, -inf}, {0, 0, 0, -nan}},
      {"negative scores", {1, 0, 0, -1.0F}, {0, 0, 0, -2.0F}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(hit_ranks_before(c.first, c.second)) << c.what;
    EXPECT_FALSE(hit_ranks_before(c.second, c.first)) << c.what;
    // A hit must not rank before itself, because standard sorts and heaps require a strict order.
    EXPECT_FALSE(hit_ranks_before(c.first, c.first)) << c.what;
  }
}

TEST(HitMerge, MergesAndCuts) {
  // L = 5 over three indexes with 5, 2 and 0 hits: 7 candidates, 5 kept.
  const std::vector<std::vector<ScoredDoc>> per_index = {
      {{3.0F, 0, 1}, {2.0F, 1, 0}, {2.0F, 1, 7}, {1.0F, 0, 2}, {0.5F, 0, 3}},
      {{2.0F, 0, 4}, {1.5F, 0, 0}},
      {},
  };
  // Three hits tie at 2.0: index 0 gives its documents 0 and 7 of segment 1 before index 1 gives
  // document 4. The cut at 5 drops scores 1.0 and 0.5.
  const std::vector<MultiIndexHit> expected = {
      {0, 0, 1, 3.0F}, {0, 1, 0, 2.0F}, {0, 1, 7, 2.0F}, {1, 0, 4, 2.0F}, {1, 0, 0, 1.5F}};
  EXPECT_EQ(merge_index_hits(per_index, 5), expected);
  // The largest 64-bit limit returns just the 7 candidates.
  EXPECT_EQ(merge_index_hits(per_index, ~0ULL).size(), 7U);
  EXPECT_TRUE(merge_index_hits(per_index, 0).empty());
  EXPECT_TRUE(merge_index_hits({}, 10).empty());
}

}  // namespace
}  // namespace quarrix::client
