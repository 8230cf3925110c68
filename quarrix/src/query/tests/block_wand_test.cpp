// Block-max WAND over stand-in term scorers with blocks of 4 documents: its reported documents are
// exactly the top-k of exhaustive scoring.
#include "quarrix/src/query/boolean_query/block_wand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <vector>

#include "quarrix/src/query/tests/reference_check.hpp"

namespace quarrix {
namespace {

using testing::Postings;

// Blocks of kBlock documents; like a real postings list, the last partial block has no skip entry
// (its last document reads as TERMINATED_DOC) and the block cursor can run ahead of the document.
class BlockScorer final : public Scorer {
 public:
  static constexpr std::size_t kBlock = 4;
  explicit BlockScorer(Postings docs) : docs_(std::move(docs)) {
    for (auto [d, s] : docs_) max_ = std::max(max_, s);
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_].first : TERMINATED_DOC; }
  DocId advance() override {
    ++pos_;
    block_ = std::max(block_, pos_ / kBlock);
    return doc();
  }
  DocId seek(DocId target) override {
    while (doc() < target) advance();
    return doc();
  }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  Score score() override { return docs_[pos_].second; }

  Score max_score() const { return max_; }
  DocId last_doc_in_block() const {
    const std::size_t end = (block_ + 1) * kBlock;
    return end <= docs_.size() ? docs_[end - 1].first : TERMINATED_DOC;
  }
  void shallow_seek(DocId target) {
    while (last_doc_in_block() < target) ++block_;
  }
  Score block_max_score() const {
    Score m = 0.0F;
    for (std::size_t i = block_ * kBlock; i < std::min(docs_.size(), (block_ + 1) * kBlock); ++i) {
      m = std::max(m, docs_[i].second);
    }
    return m;
  }
  std::size_t scored = 0;

 private:
  Postings docs_;
  std::size_t pos_ = 0;
  std::size_t block_ = 0;
  Score max_ = 0.0F;
};

struct TopK {
  std::size_t k;
  Score floor;
  std::priority_queue<Score, std::vector<Score>, std::greater<>> heap;
  std::vector<std::pair<DocId, Score>> reported;
  Score collect(DocId d, Score s) {
    reported.emplace_back(d, s);
    heap.push(s);
    if (heap.size() > k) heap.pop();
    return heap.size() == k ? heap.top() : floor;
  }
  std::vector<Score> top() {
    std::vector<Score> out;
    for (auto h = heap; !h.empty(); h.pop()) out.push_back(h.top());
    return out;
  }
};

TEST(BlockWand, TopKEqualsExhaustiveScoring) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const DocId max_doc = 1 + rng() % 3000;
    std::vector<Postings> lists;
    std::map<DocId, Score> sums;
    const std::size_t n = rng() % 6;
    for (std::size_t i = 0; i < n; ++i) {
      lists.push_back(testing::random_postings(rng, max_doc, std::array{0.01, 0.1, 0.5}[rng() % 3]));
      for (auto [d, s] : lists.back()) sums[d] += s;
    }
    std::vector<BlockScorer> scorers(lists.begin(), lists.end());
    const std::size_t k = 1 + rng() % 12;
    const Score floor = rng() % 2 ? 0.0F : -std::numeric_limits<Score>::infinity();
    TopK topk{k, floor, {}, {}};
    block_wand(scorers, floor, [&](DocId d, Score s) { return topk.collect(d, s); });

    std::vector<Score> all;
    for (auto [d, s] : sums) {
      if (s > floor) all.push_back(s);
    }
    std::sort(all.begin(), all.end(), std::greater<>());
    all.resize(std::min(all.size(), k));
    std::vector<Score> got = topk.top();
    std::sort(got.begin(), got.end(), std::greater<>());
    ASSERT_EQ(got, all) << "round " << round;
    // Every reported document is reported once, ascending, with its exact score.
    for (std::size_t i = 0; i < topk.reported.size(); ++i) {
      ASSERT_EQ(topk.reported[i].second, sums.at(topk.reported[i].first));
      if (i > 0) ASSERT_LT(topk.reported[i - 1].first, topk.reported[i].first);
    }
  }
}

TEST(BlockWand, ThresholdsAndEmptyInput) {
  std::vector<BlockScorer> none;
  int calls = 0;
  block_wand(none, 0.0F, [&](DocId, Score s) { ++calls; return s; });
  EXPECT_EQ(calls, 0);

  // Two scorers on the same document: reported once with the sum; a score equal to the threshold is
  // not reported; against a NaN threshold every document is, for the collector to rank.
  const Postings a{{1, 1.0F}, {2, 3.0F}}, b{{2, 1.0F}, {3, 2.0F}};
  std::vector<std::pair<DocId, Score>> seen;
  auto run = [&](Score threshold) {
    std::vector<BlockScorer> scorers{BlockScorer(a), BlockScorer(b)};
    seen.clear();
    block_wand(scorers, threshold, [&](DocId d, Score s) {
      seen.emplace_back(d, s);
      return threshold;
    });
  };
  run(0.0F);
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{1, 1.0F}, {2, 4.0F}, {3, 2.0F}}));
  run(2.0F);
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{2, 4.0F}}));
  run(5.0F);  // the max scores add up to 5: nothing can beat it
  EXPECT_TRUE(seen.empty());
  run(std::numeric_limits<Score>::quiet_NaN());
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{1, 1.0F}, {2, 4.0F}, {3, 2.0F}}));
}

}  // namespace
}  // namespace quarrix
