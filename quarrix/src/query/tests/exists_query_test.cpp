/*
 * Tests ExistsQuery, which matches documents holding a value in a fast column, on one 200-document
 * segment with two deletions. The fixture writes values by simple arithmetic on the document
 * number, so docs_where can rebuild the expected matches from a predicate. Plain columns, JSON
 * sub-paths and explanations are covered, then the errors for unusable fields and the typed column
 * openers.
 */
#include "quarrix/src/query/exists_query.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/tests/test_index.hpp"
#include "quarrix/src/query/typed_fast_columns.hpp"

namespace quarrix {
namespace {

using testing::TestDoc;
using testing::TestIndex;
using testing::TestObject;

// Fields get their ids in the order they are added, and SetUp writes values by those ids, so a new
// field belongs at the end.
Schema exists_schema() {
  SchemaBuilder b;
  NumericOptions fast;
  fast.fast = true;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::Basic, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", fast)));       // 0: sparse
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("full", fast)));    // 1: every document
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));  // 2: four sub-paths
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));   // 3: not fast
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("never", fast)));   // 4: no value anywhere
  return std::move(b).build();
}

// SetUp runs before each test, so each one gets a fresh index and searcher.
class ExistsQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = std::make_unique<TestIndex>(exists_schema());
    std::vector<TestDoc> docs;
    for (std::uint32_t d = 0; d < 200; ++d) {
      TestDoc doc = {{1u, std::int64_t{d}}};
      // Field n is present on docs 1, 3 and 100 to 169, 72 in all: two isolated hits and then a
      // run longer than one 64-document buffer.
      if (d == 1 || d == 3 || (d >= 100 && d < 170)) doc.emplace_back(0u, std::uint64_t{d});
      // Four documents in ten carry attrs, each with a single key: doc 20 has only a, doc 21 only
      // b. No one sub-path therefore covers all the matches.
      if (d % 10 < 4) {
        const std::array<const char*, 4> keys = {"a", "b", "c", "d"};
        doc.emplace_back(2u, TestObject{{{keys[d % 10], std::uint64_t{d}}}});
      }
      doc.emplace_back(3u, std::string("w"));
      docs.push_back(std::move(doc));
    }
    // Docs 3 and 7 are deleted. Only doc 3 has a value in n, which is what separates the count
    // from the raw matches.
    index_->add_segment(docs, {3, 7});
    searcher_ = index_->searcher();
  }
  // Walks the scorer of segment 0 directly, so deleted documents stay in the result. Scores are
  // read before each advance, while the cursor still stands on the match.
  std::vector<DocId> run(const ExistsQuery& q, Score boost = 1.0F, std::vector<Score>* scores = nullptr) {
    auto w = q.weight(ScoringMode::disabled(searcher_->schema()));
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    auto s = (*w)->scorer(searcher_->segment_reader(0), boost);
    EXPECT_TRUE(s);
    std::vector<DocId> out;
    for (DocId d = (*s)->doc(); d != TERMINATED_DOC; d = (*s)->advance()) {
      out.push_back(d);
      if (scores) scores->push_back((*s)->score());
    }
    return out;
  }
  std::unique_ptr<TestIndex> index_;
  // Declared after index_, so it is destroyed first.
  std::unique_ptr<Searcher> searcher_;
};

std::vector<DocId> docs_where(bool (*pred)(DocId)) {
  std::vector<DocId> out;
  for (DocId d = 0; d < 200; ++d) {
    if (pred(d)) out.push_back(d);
  }
  return out;
}

TEST_F(ExistsQueries, SparseFullAndMissingColumns) {
  const ExistsQuery sparse("n", false);
  EXPECT_EQ(sparse.fmt(), "ExistsQuery { field_name: \"n\", json_subpaths: false }");
  EXPECT_EQ(run(sparse), docs_where([](DocId d) { return d == 1 || d == 3 || (d >= 100 && d < 170); }));
  EXPECT_EQ(*sparse.count(*searcher_), 71u);  // 72 with doc 3 deleted

  std::vector<Score> scores;
  const auto all = run(ExistsQuery("full", false), 2.5F, &scores);
  EXPECT_EQ(all.size(), 200u);  // deleted documents included
  // Scoring is constant: each match gets the boost itself.
  EXPECT_EQ(scores, std::vector<Score>(200, 2.5F));

  // A field that is in the schema but has no values gives no matches rather than an error, unlike
  // the unknown field in ErrorsAndTypedOpeners.
  EXPECT_TRUE(run(ExistsQuery("never", false)).empty());

  auto e = sparse.explain(*searcher_, DocAddress{0, 100});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "ExistsQuery");
  EXPECT_EQ(sparse.explain(*searcher_, DocAddress{0, 2}).error().message(), "Document #(2) does not match");

  // 70 matches from 100 to 169: a full buffer and then 6.
  auto w = sparse.weight(ScoringMode::disabled(searcher_->schema()));
  auto s = (*w)->scorer(searcher_->segment_reader(0), 1.0F);
  // Seeking to 100 passes docs 1 and 3. The first fill then takes 100 to 163, current document
  // included, the second takes 164 to 169, and a spent scorer fills nothing.
  ASSERT_EQ((*s)->seek(100), 100u);
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  EXPECT_EQ((*s)->fill_buffer(DocBuffer(buffer)), 64u);
  EXPECT_EQ((*s)->fill_buffer(DocBuffer(buffer)), 6u);
  EXPECT_EQ((*s)->fill_buffer(DocBuffer(buffer)), 0u);
}

TEST_F(ExistsQueries, JsonSubPathsThroughTheBitSet) {
  const auto with_any = docs_where([](DocId d) { return d % 10 < 4; });
  // With sub-paths on, the result is the union of the columns a, b, c and d.
  EXPECT_EQ(run(ExistsQuery("attrs", true)), with_any);
  // Values sit only under sub-paths, so the bare path has none of its own; a full path such as
  // attrs.b reaches one column directly.
  EXPECT_TRUE(run(ExistsQuery("attrs", false)).empty());
  EXPECT_EQ(run(ExistsQuery("attrs.b", false)), docs_where([](DocId d) { return d % 10 == 1; }));
}

TEST_F(ExistsQueries, ErrorsAndTypedOpeners) {
  // Both refusals come from weight(), before a segment is opened.
  auto missing = ExistsQuery("nope", false).weight(ScoringMode::disabled(searcher_->schema()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QuarrixErrorKind::FieldNotFound);
  auto not_fast = ExistsQuery("body", false).weight(ScoringMode::disabled(searcher_->schema()));
  ASSERT_FALSE(not_fast);
  EXPECT_EQ(not_fast.error().message(), "Field body is not a fast field.");

  const FastFieldReaders& readers = searcher_->segment_reader(0).fast_fields();
  auto full = open_i64_column(readers, "full");
  ASSERT_TRUE(full);
  // Every document holds exactly one value equal to its number, so row 42 contains 42.
  EXPECT_EQ(full->values->get_val(42), 42);
  // Asking for the wrong type reports the same error as a missing column; the opener does not
  // convert i64 to u64.
  auto wrong_type = open_u64_column(readers, "full");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), "Field `full` is missing or is not configured as a fast field.");
  EXPECT_FALSE(open_date_column(readers, "nope"));
}

}  // namespace
}  // namespace quarrix
