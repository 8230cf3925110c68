/*
 * Checks the queries that match everything and nothing, along with the boosts wrapped around them,
 * on small in-memory segments. The helpers build a one-field schema and identical documents, so
 * the expected results depend only on segment sizes, deletions and boosts. Each test takes a
 * searcher after adding its segments, makes a weight from the query and compares counts, walks,
 * buffers and explanations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/boost_query.hpp"
#include "quarrix/src/query/empty_query.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

using testing::TestDoc;
using testing::TestIndex;

Schema one_text_field() {
  SchemaBuilder b;
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", o)));
  return std::move(b).build();
}

std::vector<TestDoc> docs(std::size_t n) {
  std::vector<TestDoc> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({{0u, std::string("x")}});
  return out;
}

// Records the length of each slice handed to the callback, empty ones included, so a test can see
// how the walk is cut up as well as how many documents it yields.
std::vector<std::size_t> buffer_sizes(const QueryWeight& w, const SegmentReader& reader) {
  std::vector<std::size_t> sizes;
  EXPECT_TRUE(w.for_each_no_score(reader, [&](std::span<const DocId> d) { sizes.push_back(d.size()); }));
  return sizes;
}

TEST(AllQuery, CountsExplainsAndWalksDeletedDocuments) {
  TestIndex index(one_text_field());
  index.add_segment(docs(3), {1});
  index.add_segment(docs(128));
  index.add_segment(docs(130));
  auto searcher = index.searcher();
  AllQuery q;
  EXPECT_EQ(q.fmt(), "AllQuery");
  auto w = q.weight(ScoringMode::disabled(searcher->schema()));
  ASSERT_TRUE(w);
  const SegmentReader& small = searcher->segment_reader(0);
  // One of the three documents is deleted, so the count is 2. The walk below still reports
  // document 1, which means callers of for_each have to filter deletions themselves.
  EXPECT_EQ(*(*w)->count(small), 2u);
  EXPECT_EQ(*q.count(*searcher), 2u + 128u + 130u);
  std::vector<std::pair<DocId, Score>> seen;
  ASSERT_TRUE((*w)->for_each(small, [&](DocId d, Score s) { seen.emplace_back(d, s); }));
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{0, 1.0F}, {1, 1.0F}, {2, 1.0F}}));
  auto e = q.explain(*searcher, DocAddress{0, 1});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "AllQuery");
  EXPECT_EQ(e->value(), 1.0F);
  // Document 3 is one past the end of a segment holding 0 to 2.
  EXPECT_EQ(q.explain(*searcher, DocAddress{0, 3}).error().message(), "Document #(3) does not match");

  // Buffers hold 64 documents and the walk ends with a buffer that is not full. 128 documents fill
  // two exactly and leave an empty third, while 130 leave a remainder of 2.
  EXPECT_EQ(buffer_sizes(**w, searcher->segment_reader(1)), (std::vector<std::size_t>{64, 64, 0}));
  EXPECT_EQ(buffer_sizes(**w, searcher->segment_reader(2)), (std::vector<std::size_t>{64, 64, 2}));

  int calls = 0;
  // Every score is 1.0 and a document must beat the threshold, so an equal threshold reports
  // nothing.
  ASSERT_TRUE((*w)->for_each_pruning(1.0F, small, [&](DocId, Score) { return ++calls, 0.0F; }));
  EXPECT_EQ(calls, 0);
  // The walk goes on to the end even once the threshold reaches 1.0.
  ASSERT_TRUE((*w)->for_each_pruning(0.5F, searcher->segment_reader(1), [&](DocId, Score) { return ++calls, 0.5F; }));
  EXPECT_EQ(calls, 128);

  auto plain = (*w)->scorer(small, 1.0F);
  // A boost of 1.0 gives the bare all-documents scorer, and other boosts need one that carries the
  // score. NaN must take the second path, or the score would read 1.0.
  EXPECT_TRUE(scorer_is<AllDocSet>(**plain));
  auto doubled = (*w)->scorer(small, 2.0F);
  EXPECT_FALSE(scorer_is<AllDocSet>(**doubled));
  EXPECT_EQ((*doubled)->score(), 2.0F);
  auto nan = (*w)->scorer(small, std::nanf(""));
  EXPECT_TRUE(std::isnan((*nan)->score()));
}

TEST(AllQuery, NestedBoostsMultiplyAndUnscoredBoostIsUnwrapped) {
  TestIndex index(one_text_field());
  index.add_segment(docs(4));
  auto searcher = index.searcher();
  SearcherStatistics stats(*searcher);
  // The inner boost of 3 and the outer boost of 2 give each document 1 x 3 x 2 = 6.
  BoostQuery q(std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 3.0F), 2.0F);
  EXPECT_EQ(q.fmt(), "Boost(query=Boost(query=AllQuery, boost=3), boost=2)");
  auto w = q.weight(ScoringMode::enabled(*searcher, stats));
  std::vector<Score> scores;
  ASSERT_TRUE((*w)->for_each(searcher->segment_reader(0), [&](DocId, Score s) { scores.push_back(s); }));
  EXPECT_EQ(scores, std::vector<Score>(4, 6.0F));
  auto e = q.explain(*searcher, DocAddress{0, 2});
  EXPECT_EQ(e->description(), "Boost x2 of ...");
  EXPECT_EQ(e->value(), 6.0F);
  EXPECT_EQ((*e->details())[0].description(), "Boost x3 of ...");

  BoostQuery unit(std::make_unique<AllQuery>(), 1.0F);
  EXPECT_EQ(unit.explain(*searcher, DocAddress{0, 0})->description(), "Boost x1 of ...");
  auto unscored = unit.weight(ScoringMode::disabled(searcher->schema()));
  EXPECT_NE(dynamic_cast<AllWeight*>(unscored->get()), nullptr);
  BoostQuery half(std::make_unique<AllQuery>(), 0.5F);
  EXPECT_EQ(half.fmt(), "Boost(query=AllQuery, boost=0.5)");
}

TEST(EmptyQuery, MatchesNothingWithoutTouchingSegments) {
  TestIndex index(one_text_field());
  auto no_segments = index.searcher();
  EmptyQuery q;
  EXPECT_EQ(*q.count(*no_segments), 0u);
  index.add_segment(docs(2));
  auto searcher = index.searcher();
  EXPECT_EQ(q.fmt(), "EmptyQuery");
  EXPECT_EQ(q.explain(*searcher, DocAddress{0, 0}).error().message(), "Document #(0) does not match");
  // Document 0 exists but does not match, while 42 lies past the two documents; both are refused.
  EXPECT_EQ(q.explain(*searcher, DocAddress{0, 42}).error().kind(), QuarrixErrorKind::InvalidArgument);
  auto w = q.weight(ScoringMode::disabled(searcher->schema()));
  const SegmentReader& reader = searcher->segment_reader(0);
  // Even with no matches the callback runs once, with an empty slice.
  EXPECT_EQ(buffer_sizes(**w, reader), std::vector<std::size_t>{0});
  int calls = 0;
  ASSERT_TRUE((*w)->for_each(reader, [&](DocId, Score) { ++calls; }));
  // A threshold of -1 would let a score of 0 or more through, so zero calls shows there were no
  // documents, not that pruning hid them.
  ASSERT_TRUE((*w)->for_each_pruning(-1.0F, reader, [&](DocId, Score) { return ++calls, 0.0F; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ((*(*w)->scorer(reader, 1.0F))->doc(), TERMINATED_DOC);
}

}  // namespace
}  // namespace quarrix
