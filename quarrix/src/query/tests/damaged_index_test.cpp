// Index bytes are untrusted: document ids past the segment give error values, and fieldnorms of
// another length than the segment refuse it when it opens.
#include <gtest/gtest.h>

#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/query/range_query/range_query.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace quarrix {
namespace {

using namespace quarrix::testing;

// Writes a segment of 10 documents and tries to open it. Afterwards either searcher or open_error
// is set, never both, so a test must check searcher before using one of them.
struct DamagedSegment {
  Index index = ram_index();
  std::optional<Searcher> searcher;
  std::optional<QuarrixError> open_error;

  explicit DamagedSegment(std::uint32_t norm_bytes) {
    TestSegment spec;
    spec.max_doc = 10;
    TestTermField body{kBody, RecordOption::WithFreqs, {}, 20};
    body.terms["a"] = {1, 50};  // 50 is past the segment's 10 documents
    body.terms["b"] = {0, 2, 4};
    spec.fields.push_back(body);
    // norm_bytes chooses which damage shows: 10 matches the document count and leaves the bad
    // posting to be found later, while 3 stops the segment from opening.
    spec.fieldnorms[kBody] = std::vector<std::uint8_t>(norm_bytes, 1);
    commit_segments(index, {write_test_segment(index, spec)}, 1);
    auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
    if (reader) searcher.emplace(reader->searcher());
    else open_error = reader.error();
  }
};

TEST(DamagedIndex, DocumentPastTheSegmentIsAnError) {
  DamagedSegment seg(10);
  ASSERT_TRUE(seg.searcher) << seg.open_error->text();
  SearcherStatistics stats(*seg.searcher);
  TermQuery a(Term::from_field_text(Field(kBody), "a"), RecordOption::WithFreqs);
  auto w = a.weight(ScoringMode::enabled(*seg.searcher, stats));
  ASSERT_TRUE(w);
  auto scorer = (*w)->scorer(seg.searcher->segment_reader(0), 1.0F);
  // The segment opened, so the bad document id comes to light when the scorer is created.
  ASSERT_FALSE(scorer);
  EXPECT_EQ(scorer.error().kind(), QuarrixErrorKind::IoError);
  // Explain reports the read error, not "does not match".
  auto e = a.explain(*seg.searcher, DocAddress{0, 1});
  // Document 1 is itself a valid posting of "a", yet the damage elsewhere in the list must not be
  // hidden.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), QuarrixErrorKind::IoError);

  // The range starts at "a" and has no upper end, so it takes in the intact "b" too; the damaged
  // list of "a" still has to fail the whole scorer.
  RangeQuery range(BoundsRange<Term>{TermBound::included(Term::from_field_text(Field(kBody), "a")),
                                     TermBound::unbounded()});
  auto rw = range.weight(ScoringMode::disabled(seg.searcher->schema()));
  ASSERT_TRUE(rw);
  auto rs = (*rw)->scorer(seg.searcher->segment_reader(0), 1.0F);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().kind(), QuarrixErrorKind::IoError);
}

TEST(DamagedIndex, FieldnormsShorterThanTheSegmentRefuseItAtOpen) {
  DamagedSegment seg(3);
  ASSERT_FALSE(seg.searcher);
  // A wrong fieldnorm length is reported as DataCorruption, unlike the IoError for bad postings.
  EXPECT_EQ(seg.open_error->kind(), QuarrixErrorKind::DataCorruption) << seg.open_error->text();
  EXPECT_NE(seg.open_error->text().find("fieldnorms of field 0 hold 3"), std::string::npos) << seg.open_error->text();
}

}  // namespace
}  // namespace quarrix
