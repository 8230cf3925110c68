/*
 * Checks the cursor and buffer rules of scorers on small in-memory lists, plus the growth and
 * copying of score explanations. Most cases drive a VecScorer built from known documents, so
 * expected results can be read from the list itself. The buffer tests go through buffer_calls,
 * which records what the no-score loop hands to its callback.
 */
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "quarrix/src/query/explanation.hpp"
#include "quarrix/src/query/scorer.hpp"
#include "quarrix/src/query/tests/vec_scorer.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {
namespace {

using testing::VecScorer;

// Returns the length of each span the loop delivers; seen, when given, collects the documents
// themselves. The loop consumes the set, so a set serves for one call.
std::vector<std::size_t> buffer_calls(DocSet& set, std::vector<DocId>* seen = nullptr) {
  std::vector<std::size_t> calls;
  for_each_no_score_scorer(set, [&](std::span<const DocId> docs) {
    calls.push_back(docs.size());
    if (seen) seen->insert(seen->end(), docs.begin(), docs.end());
  });
  return calls;
}

TEST(DocSetDefaults, EmptySetsEndAtOnce) {
  VecScorer vec(std::vector<DocId>{});
  EmptyScorer empty;
  for (Scorer* s : {static_cast<Scorer*>(&vec), static_cast<Scorer*>(&empty)}) {
    EXPECT_EQ(s->doc(), TERMINATED_DOC);
    std::array<DocId, DOC_BUFFER_LEN> buf{};
    EXPECT_EQ(s->fill_buffer(DocBuffer(buf)), 0u);
    // An empty set still produces one callback, with an empty span.
    EXPECT_EQ(buffer_calls(*s), std::vector<std::size_t>{0});
    EXPECT_EQ(s->count_including_deleted(), 0u);
  }
}

TEST(DocSetDefaults, BufferLoopEndsWithShortCall) {
  for (std::size_t n : {1u, 63u, 64u, 65u, 128u, 200u}) {
    std::vector<DocId> docs(n);
    std::iota(docs.begin(), docs.end(), 10);
    VecScorer s(docs);
    std::vector<DocId> seen;
    const auto calls = buffer_calls(s, &seen);
    EXPECT_EQ(seen, docs) << n;
    // With 64-document buffers, 200 documents arrive as 64, 64, 64 and 8. For 128 the calls are
    // 64, 64 and 0, so a consumer may take a short span as the end.
    EXPECT_EQ(calls.back(), n % 64) << n;
    EXPECT_EQ(calls.size(), n / 64 + 1) << n;
  }
}

TEST(DocSetDefaults, SeekAndSeekExact) {
  VecScorer s(std::vector<DocId>{2, 5, 9, 14});
  EXPECT_EQ(s.seek(2), 2u);
  EXPECT_EQ(s.advances(), 0u);  // already there: no move
  EXPECT_EQ(s.seek_exact(TERMINATED_DOC), SeekOutcome::not_found(TERMINATED_DOC));
  EXPECT_EQ(s.seek_exact(0xFFFFFFFFu), SeekOutcome::not_found(0xFFFFFFFFu));
  EXPECT_EQ(s.doc(), 2u);  // those left the cursor alone
  EXPECT_EQ(s.seek_exact(5), SeekOutcome::found(5));
  // A miss moves the cursor on to the next document, 9, which the following call then finds
  // without moving.
  EXPECT_EQ(s.seek_exact(6), SeekOutcome::not_found(9));
  EXPECT_EQ(s.seek_exact(9), SeekOutcome::found(9));
  EXPECT_EQ(s.seek(15), TERMINATED_DOC);
  EXPECT_EQ(s.advance(), TERMINATED_DOC);
}

TEST(DocSetDefaults, PruningSkipsScoresNotAboveThreshold) {
  VecScorer s({{1, 0.0F}, {2, 1.0F}, {3, 0.5F}, {4, 3.0F}, {5, 2.0F}});
  std::vector<DocId> called;
  // Doc 1 ties with the threshold 0.0 and is passed over. Doc 2 raises it to 1.0, which shuts out
  // doc 3 at 0.5; doc 4 raises it to 3.0, which shuts out doc 5 at 2.0.
  for_each_pruning_scorer(0.0F, s, [&](DocId d, Score score) {
    called.push_back(d);
    return score;  // the threshold follows the last accepted score
  });
  EXPECT_EQ(called, (std::vector<DocId>{2, 4}));
}

TEST(ScoreExplanation, ChildrenAndContextAppearOnFirstUse) {
  ScoreExplanation e("root", 2.0F);
  EXPECT_FALSE(e.details().has_value());
  EXPECT_FALSE(e.context().has_value());
  e.add_const("child", 1.0F);
  e.add_context("why");
  ScoreExplanation copy = e.clone();
  e.add_const("second", 3.0F);
  // The clone was taken before "second" was added, so it must keep its single child.
  ASSERT_EQ(copy.details()->size(), 1u);
  EXPECT_EQ(copy.details()->front().description(), "child");
  EXPECT_EQ(e.details()->size(), 2u);
  EXPECT_EQ(does_not_match(7).message(), "Document #(7) does not match");
}

}  // namespace
}  // namespace quarrix
