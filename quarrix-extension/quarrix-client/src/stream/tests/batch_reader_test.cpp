/*
 * Checks how a batch reader cuts search results into Arrow batches: how many rows a batch gets,
 * where segment borders show, and how limits, deletions, scores and count-only mode change the
 * outcome. A test adds segments to a ResultIndex, takes a Searcher from it, opens readers through
 * make_reader and empties them with drain. Results are then compared as lists of batch sizes and
 * as `size` values, which plain_docs numbers consecutively, so a value tells which document a row
 * came from. The expected sizes rest on a full batch being 2048 rows.
 */
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"

#include <gtest/gtest.h>

#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {
namespace {

using testing::ResultIndex;
using Names = std::optional<std::vector<std::string>>;

// Pulls until the reader answers with a null pointer, its sign for the end. An error also stops
// the loop, recorded as a non-fatal failure, so the caller still gets the batches read before it.
std::vector<plat::arrow::RecordBatchPtr> drain(QuarrixBatchReader& reader) {
  std::vector<plat::arrow::RecordBatchPtr> batches;
  for (;;) {
    auto batch = reader.next_batch();
    if (!batch) ADD_FAILURE() << batch.error().text();
    // The result has to be tested before it is dereferenced, since `*batch` may be read only when
    // it holds a value.
    if (!batch || *batch == nullptr) break;
    batches.push_back(*batch);
  }
  return batches;
}

std::vector<std::int64_t> sizes(const std::vector<plat::arrow::RecordBatchPtr>& batches) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) out.push_back(b->num_rows());
  return out;
}

// The u64 `size` values of a column, in order.
std::vector<std::uint64_t> u64_values(const std::vector<plat::arrow::RecordBatchPtr>& batches, std::size_t column) {
  std::vector<std::uint64_t> out;
  for (const auto& b : batches) {
    const auto& a = b->column(column);
    // Nulls are not looked at, so this suits a column with a value in each row, as `size` has in
    // plain_docs.
    for (std::int64_t i = 0; i < a.length(); ++i) out.push_back(a.value<std::uint64_t>(i));
  }
  return out;
}

// Throws when creation fails, because gtest's ASSERT macros need a function returning void and
// this one returns the reader; gtest reports the exception as a failure of the running test. The
// defaults give an unlimited scan with real columns and no scores.
QuarrixBatchReader make_reader(const Searcher& searcher, const Query& query, Names projection,
                               std::optional<std::uint64_t> limit = std::nullopt, bool count_only = false,
                               bool with_score = false) {
  auto reader = QuarrixBatchReader::create(searcher, query, projection, limit, count_only, with_score);
  if (!reader) throw std::runtime_error(reader.error().text());
  return std::move(*reader);
}

// Term frequencies are requested by default, as the score test needs a document that repeats the
// word to score higher.
TermQuery body_term(const std::string& word, RecordOption option = RecordOption::WithFreqs) {
  return TermQuery(Term::from_field_text(Field(testing::kBody), word), option);
}

// The limit is counted across batches: 5000 rows make two full batches of 2048, and 5000 - 4096 =
// 904 rows are left for the third.
TEST(BatchReader, LimitCutsTheStreamIntoFullBatchesAndARest) {
  ResultIndex index;
  index.add_segment(testing::plain_docs(10000));
  const Searcher searcher = index.searcher();
  // `size` can be read from fast fields while `note` is stored only, so the loop sends the same
  // limit through both reading paths.
  for (const Names& projection : {Names{{"size"}}, Names{{"title", "note"}}}) {
    auto reader = make_reader(searcher, AllQuery(), projection, 5000);
    EXPECT_EQ(sizes(drain(reader)), (std::vector<std::int64_t>{2048, 2048, 904}));
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(reader.emitted(), 5000U);
    // A finished reader keeps answering null; it neither fails nor starts over.
    auto after = reader.next_batch();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, nullptr);
  }
  // A limit equal to what was already yielded ends the stream at the next call.
  auto reader = make_reader(searcher, AllQuery(), Names{{"size"}}, 2048);
  EXPECT_EQ(sizes(drain(reader)), (std::vector<std::int64_t>{2048}));
}

// The stored path fills a batch from several segments, while the fast-field path ends its batch at
// a segment border. Both must still give the same rows in the same order.
TEST(BatchReader, StoredBatchesSpanSegmentsAndFastBatchesDoNot) {
  ResultIndex index;
  index.add_segment(testing::plain_docs(1000, 0));
  // A segment whose documents are all deleted holds no match.
  index.add_segment(testing::plain_docs(5, 9000), {0, 1, 2, 3, 4});
  index.add_segment(testing::plain_docs(3000, 1000));
  const Searcher searcher = index.searcher();

  auto stored = make_reader(searcher, AllQuery(), Names{{"size", "body"}});
  EXPECT_FALSE(stored.fast_field_mode());
  auto stored_batches = drain(stored);
  // 1000 + 0 + 3000 rows: the first batch takes 1000 rows from the first segment and 1048 from the
  // third, leaving 1952.
  EXPECT_EQ(sizes(stored_batches), (std::vector<std::int64_t>{2048, 1952}));

  auto fast = make_reader(searcher, AllQuery(), Names{{"size"}});
  EXPECT_TRUE(fast.fast_field_mode());
  auto fast_batches = drain(fast);
  // Here the first segment gives a short batch of its own, then 3000 splits into 2048 + 952. The
  // fully deleted segment adds no empty batch.
  EXPECT_EQ(sizes(fast_batches), (std::vector<std::int64_t>{1000, 2048, 952}));

  std::vector<std::uint64_t> expected(4000);
  for (std::uint64_t k = 0; k < 4000; ++k) expected[k] = k;
  EXPECT_EQ(u64_values(stored_batches, 0), expected);
  EXPECT_EQ(u64_values(fast_batches, 0), expected);

  // A reader of one segment yields that segment's documents alone.
  auto one = make_reader(searcher, AllQuery(), Names{{"size"}});
  // Segments are numbered in the order they were added, and the one without live documents keeps
  // its number, so the 3000-document segment is 2. The restriction is set before the first batch
  // is pulled.
  one.restrict_to_segment(2);
  auto one_batches = drain(one);
  EXPECT_EQ(sizes(one_batches), (std::vector<std::int64_t>{2048, 952}));
  EXPECT_EQ(u64_values(one_batches, 0).front(), 1000U);
  auto first = make_reader(searcher, AllQuery(), Names{{"size", "body"}});
  first.restrict_to_segment(0);
  // Unrestricted, this stored projection would fill its first batch to 2048 from the later
  // segment.
  EXPECT_EQ(sizes(drain(first)), (std::vector<std::int64_t>{1000}));
}

TEST(BatchReader, DeletedDocumentsNeverAppearNorCountTowardTheLimit) {
  ResultIndex index;
  std::vector<DocId> deleted;
  // Multiples of 3 are deleted: 1000 of the 3000 documents, leaving 2000.
  for (DocId d = 0; d < 3000; d += 3) deleted.push_back(d);
  index.add_segment(testing::plain_docs(3000), deleted);
  const Searcher searcher = index.searcher();
  for (const Names& projection : {Names{{"size"}}, Names{{"size", "body"}}}) {
    auto reader = make_reader(searcher, AllQuery(), projection, 1500);
    auto batches = drain(reader);
    EXPECT_EQ(sizes(batches), (std::vector<std::int64_t>{1500}));
    for (std::uint64_t v : u64_values(batches, 0)) ASSERT_NE(v % 3, 0U) << v;
    // Survivors come in pairs 3k+1 and 3k+2, so the 1500th is the second of pair k = 749: 3 * 749
    // + 2 = 2249. Had deleted documents used up the limit, the last value would be smaller.
    EXPECT_EQ(u64_values(batches, 0).back(), 2249U);
  }
  // With scores the documents are walked one at a time; the same ones come out.
  auto scored = make_reader(searcher, body_term("common"), Names{{"size", "_score"}}, std::nullopt, false, true);
  EXPECT_EQ(sizes(drain(scored)), (std::vector<std::int64_t>{2000}));
}

// A query without matches ends at the first call with a null batch, not with an empty one. A
// segment without matches in the middle of the index must not end the stream early.
TEST(BatchReader, NoMatchEndsAtOnceAndEmptySegmentsAreSkipped) {
  ResultIndex index;
  index.add_segment(testing::plain_docs(10, 0, "a"));
  index.add_segment(testing::plain_docs(10, 10, "b"));
  index.add_segment(testing::plain_docs(10, 20, "a"));
  const Searcher searcher = index.searcher();
  auto none = make_reader(searcher, body_term("zzz"), Names{{"size", "body"}});
  auto first = none.next_batch();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nullptr);
  EXPECT_TRUE(none.done());

  auto stored = make_reader(searcher, body_term("a"), Names{{"size", "body"}});
  auto batches = drain(stored);
  EXPECT_EQ(sizes(batches), (std::vector<std::int64_t>{20}));
  // Rows 0 to 9 come from the first segment; row 10 is the first of the third, whose `size` values
  // start at 20.
  EXPECT_EQ(u64_values(batches, 0)[10], 20U);
}

TEST(BatchReader, ScoreColumnGoesWhereTheProjectionPutsIt) {
  ResultIndex index;
  auto docs = testing::plain_docs(50, 0, "x");
  // Each fifth document gets a body that repeats the searched word, so the scores are not all
  // alike and a misplaced or reordered score column would show.
  for (std::size_t k = 0; k < docs.size(); k += 5) docs[k][1].second = OwnedValue("x x x common");
  index.add_segment(docs);
  const Searcher searcher = index.searcher();
  const TermQuery query = body_term("x");

  auto alone = make_reader(searcher, query, Names{{"_score"}}, std::nullopt, false, true);
  EXPECT_TRUE(alone.scoring());
  auto alone_batches = drain(alone);
  ASSERT_EQ(alone_batches.size(), 1U);
  ASSERT_EQ(alone_batches[0]->num_columns(), 1U);
  const auto& scores = alone_batches[0]->column(0);
  ASSERT_EQ(scores.length(), 50);
  // Document 0 has the repeated word and document 1 does not; document 5 has the same body as
  // document 0 and must score exactly the same.
  EXPECT_GT(scores.value<float>(0), scores.value<float>(1));
  EXPECT_EQ(scores.value<float>(5), scores.value<float>(0));
  EXPECT_GT(scores.value<float>(1), 0.0F);

  auto middle = make_reader(searcher, query, Names{{"size", "_score", "title"}}, std::nullopt, false, true);
  auto middle_batch = drain(middle).at(0);
  EXPECT_EQ(middle_batch->schema()->field(1).name(), "_score");
  // The scores read alone serve as the reference: moving the column or adding others may not
  // change a value.
  EXPECT_TRUE(middle_batch->column(1).equals(scores));
  EXPECT_EQ(middle_batch->column(0).value<std::uint64_t>(7), 7U);
  EXPECT_EQ(middle_batch->column(2).string_value(7), "t7");

  auto first = make_reader(searcher, query, Names{{"_score", "size"}}, std::nullopt, false, true);
  // `_score` is no stored field, so asking for it beside `size` leaves the fast-field path
  // available.
  EXPECT_TRUE(first.fast_field_mode());
  EXPECT_TRUE(drain(first).at(0)->column(0).equals(scores));

  // Omitted from the projection: no score column, and no scoring.
  auto omitted = make_reader(searcher, query, Names{{"size"}}, std::nullopt, false, true);
  // The score flag alone is not enough: scoring takes both the flag and `_score` in the
  // projection.
  EXPECT_FALSE(omitted.scoring());
  EXPECT_EQ(drain(omitted).at(0)->num_columns(), 1U);
}

// Count-only batches have the shape of a normal result, but their data columns are filled with
// nulls. Row counts, limits and scores must still be right.
TEST(BatchReader, CountOnlyBatchesCarryTheirRowsAndScores) {
  ResultIndex index;
  index.add_segment(testing::plain_docs(1000, 0));
  index.add_segment(testing::plain_docs(3000, 1000));
  const Searcher searcher = index.searcher();

  // Never the fast-field path: batches fill up across segments; every column is null.
  auto count = make_reader(searcher, AllQuery(), Names{{"size", "title"}}, std::nullopt, true);
  EXPECT_FALSE(count.fast_field_mode());
  auto batches = drain(count);
  EXPECT_EQ(sizes(batches), (std::vector<std::int64_t>{2048, 1952}));
  EXPECT_EQ(batches[0]->column(0).null_count(), 2048);
  EXPECT_EQ(batches[0]->column(1).null_count(), 2048);

  // Without columns the batch still carries its row count.
  auto empty = make_reader(searcher, AllQuery(), Names{std::vector<std::string>{}}, 3000, true);
  EXPECT_EQ(sizes(drain(empty)), (std::vector<std::int64_t>{2048, 952}));
  auto empty_scan = make_reader(searcher, AllQuery(), Names{std::vector<std::string>{}}, 100);
  EXPECT_EQ(sizes(drain(empty_scan)), (std::vector<std::int64_t>{100}));

  // A count-only search with `_score` gets the collected scores, as the search itself would.
  const TermQuery query = body_term("common");
  auto counted = make_reader(searcher, query, Names{{"size", "_score"}}, 10, true, true);
  auto counted_batch = drain(counted).at(0);
  auto searched = make_reader(searcher, query, Names{{"size", "_score"}}, 10, false, true);
  auto searched_batch = drain(searched).at(0);
  EXPECT_EQ(counted_batch->column(0).null_count(), 10);
  // Both readers stop at the same 10 matches, so their score columns can be compared whole; `size`
  // is null in the counted batch alone.
  EXPECT_TRUE(counted_batch->column(1).equals(searched_batch->column(1)));
}

}  // namespace
}  // namespace quarrix::client
