// The top-score search against scoring every alive document of every segment, for term and boolean
// queries (the latter through block-max WAND), on one thread and on a pool.
#include "quarrix/src/query/top_score_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarrix/src/core/executor.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

constexpr Field kBody{0};

}  // namespace

void PrintTo(const ScoredDoc& d, std::ostream* os) {
  *os << "{" << d.score << " " << d.segment_ord << ":" << d.doc_id << "}";
}

namespace {

std::unique_ptr<Query> term(const std::string& w) {
  return std::make_unique<TermQuery>(Term::from_field_text(kBody, w), RecordOption::WithFreqs);
}

// Three segments of random texts over w0..w29 (frequent low words), about a fifth of them deleted.
std::unique_ptr<Searcher> corpus_searcher() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  testing::TestIndex index(std::move(b).build());
  std::mt19937 rng(103);
  for (std::uint32_t docs : {700U, 1U, 1500U}) {
    std::vector<testing::TestDoc> batch;
    std::vector<DocId> deleted;
    for (DocId d = 0; d < docs; ++d) {
      std::string body;
      const int words = 1 + static_cast<int>(rng() % 20);
      for (int i = 0; i < words; ++i) {
        const double u = std::uniform_real_distribution<double>(0, std::log(31.0))(rng);
        body += "w" + std::to_string(std::min(29, static_cast<int>(std::exp(u)) - 1)) + " ";
      }
      batch.push_back({{0, body}});
      if (docs > 1 && rng() % 5 == 0) deleted.push_back(d);
    }
    index.add_segment(batch, deleted);
  }
  return index.searcher();
}

// Every alive match scored, ranked by score, segment ordinal and document id, cut to `limit`.
std::vector<ScoredDoc> exhaustive(const Searcher& searcher, const Query& query, std::uint64_t limit) {
  const SearcherStatistics stats(searcher);
  auto weight = query.weight(ScoringMode::enabled(searcher, stats));
  EXPECT_TRUE(weight);
  std::vector<ScoredDoc> all;
  for (std::uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    const SegmentReader& reader = searcher.segment_reader(s);
    EXPECT_TRUE((*weight)->for_each(reader, [&](DocId d, Score score) {
      if (!reader.is_deleted(d)) all.push_back({score, s, d});
    }));
  }
  std::sort(all.begin(), all.end(), ranks_before);
  if (all.size() > limit) all.resize(limit);
  return all;
}

std::map<std::pair<std::uint32_t, DocId>, Score> all_scores(const Searcher& searcher, const Query& query) {
  std::map<std::pair<std::uint32_t, DocId>, Score> out;
  for (const ScoredDoc& d : exhaustive(searcher, query, ~0ULL)) out[{d.segment_ord, d.doc_id}] = d.score;
  return out;
}

// Block-max WAND sums clause scores in another order than the plain union, so scores may differ in
// their last bits: the ranks' scores agree within that, and every hit is an alive match whose own
// exhaustive score is the one reported.
void expect_same_ranking(const std::vector<ScoredDoc>& got, const std::vector<ScoredDoc>& expected,
                         const std::map<std::pair<std::uint32_t, DocId>, Score>& alive_scores) {
  ASSERT_EQ(got.size(), expected.size());
  std::set<std::pair<std::uint32_t, DocId>> seen;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].score, expected[i].score, 1e-4F) << i;
    const auto it = alive_scores.find({got[i].segment_ord, got[i].doc_id});
    ASSERT_NE(it, alive_scores.end()) << "not an alive match: " << ::testing::PrintToString(got[i]);
    EXPECT_NEAR(got[i].score, it->second, 1e-4F);
    EXPECT_TRUE(seen.insert(it->first).second);
    if (i > 0) EXPECT_TRUE(ranks_before(got[i - 1], got[i]));
  }
}

TEST(TopScoreSearch, EqualsExhaustiveScoringWithoutDeletedDocuments) {
  auto searcher = corpus_searcher();
  auto pool = Executor::pooled(3, "top_score_test");
  ASSERT_TRUE(pool);
  const std::vector<std::function<std::unique_ptr<Query>()>> queries = {
      [] { return term("w0"); },
      [] { return term("w17"); },
      [] { return term("absent"); },
      [] {
        std::vector<std::unique_ptr<Query>> q;
        q.push_back(term("w0"));
        q.push_back(term("w5"));
        q.push_back(term("w21"));
        return std::make_unique<BooleanQuery>(BooleanQuery::all_should(std::move(q)));
      },
      [] {
        std::vector<std::unique_ptr<Query>> q;
        q.push_back(term("w1"));
        q.push_back(term("w2"));
        return std::make_unique<BooleanQuery>(BooleanQuery::all_must(std::move(q)));
      },
  };
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    auto query = queries[qi]();
    for (std::uint64_t limit : {1ULL, 7ULL, 100ULL, 5000ULL, ~0ULL}) {
      SCOPED_TRACE(::testing::Message() << "query " << qi << " limit " << limit);
      const auto expected = exhaustive(*searcher, *query, limit);
      auto single = top_score_search(*searcher, *query, limit);
      ASSERT_TRUE(single) << single.error().text();
      expect_same_ranking(*single, expected, all_scores(*searcher, *query));
      auto pooled = top_score_search(*searcher, *query, limit, *pool);
      ASSERT_TRUE(pooled) << pooled.error().text();
      EXPECT_EQ(*pooled, *single);
    }
  }
}

TEST(TopScoreSearch, ZeroLimitCompilesNothing) {
  auto searcher = corpus_searcher();
  // A query that fails when compiled; with limit 0 it is never compiled.
  struct FailingQuery final : Query {
    std::unique_ptr<Query> clone_query() const override { return std::make_unique<FailingQuery>(); }
    std::string fmt() const override { return "Failing"; }
    Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode&) const override {
      return fail(QuarrixError::invalid_argument("cannot compile"));
    }
  };
  const FailingQuery bad;
  auto none = top_score_search(*searcher, bad, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto failed = top_score_search(*searcher, bad, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot compile");
}

TEST(TopScoreSearch, TotalOrderOfScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Ascending under the total order.
  const std::vector<float> ascending = {-nan, -inf, -1.0F, -0.0F, 0.0F, 1e-30F, 1.0F, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1])) << i;
  }
}

}  // namespace
}  // namespace quarrix
