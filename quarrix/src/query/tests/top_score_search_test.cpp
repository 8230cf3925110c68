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
#include "quarrix/src/query/boost_query.hpp"
#include "quarrix/src/query/phrase_query/phrase_query.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/query/tests/test_index.hpp"
#include "quarrix/src/query/tests/vec_scorer.hpp"

namespace quarrix {
namespace {

constexpr Field kBody{0};

}  // namespace

// Lets gtest print a readable hit on failure. It stands outside the unnamed namespace because
// argument-dependent lookup would not find it there.
void PrintTo(const ScoredDoc& d, std::ostream* os) {
  *os << "{" << d.score << " " << d.segment_ord << ":" << d.doc_id << "}";
}

namespace {

std::unique_ptr<Query> term(const std::string& w) {
  return std::make_unique<TermQuery>(Term::from_field_text(kBody, w), RecordOption::WithFreqs);
}

// Three segments of random texts over w0..w29 (frequent low words), about a fifth of them deleted.
std::unique_ptr<Searcher> corpus_searcher(RecordOption record = RecordOption::WithFreqs) {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{record, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  testing::TestIndex index(std::move(b).build());
  std::mt19937 rng(103);
  // The sizes differ on purpose: the single-document segment covers the smallest case, and DocIds
  // restart at 0 in each segment, so hits must be told apart by segment as well.
  for (std::uint32_t docs : {700U, 1U, 1500U}) {
    std::vector<testing::TestDoc> batch;
    std::vector<DocId> deleted;
    for (DocId d = 0; d < docs; ++d) {
      std::string body;
      const int words = 1 + static_cast<int>(rng() % 20);
      for (int i = 0; i < words; ++i) {
        // With u uniform in [0, ln 31), exp(u) lies in [1, 31), and cutting it to an integer less
        // 1 gives 0 to 29. Low words win: w0 needs exp(u) below 2, a chance of ln 2 / ln 31, about
        // 20%, while w29 gets about 1%. The `min` guards against rounding up to 31.
        const double u = std::uniform_real_distribution<double>(0, std::log(31.0))(rng);
        body += "w" + std::to_string(std::min(29, static_cast<int>(std::exp(u)) - 1)) + " ";
      }
      batch.push_back({{0, body}});
      // The one-document segment never loses its document. The size test comes first, so no random
      // number is drawn for it.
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
      // `for_each` also reports deleted documents, so they are dropped here.
      if (!reader.is_deleted(d)) all.push_back({score, s, d});
    }));
  }
  // Sorting has to come before the cut, or the cut would keep the first segments' hits instead of
  // the best.
  std::sort(all.begin(), all.end(), ranks_before);
  // Guarded because `resize` to a larger limit would pad the list with made-up hits.
  if (all.size() > limit) all.resize(limit);
  return all;
}

// Keyed by segment and document, since the same DocId occurs in several segments. The limit ~0
// means nothing is cut.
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
    // Compares score with score at each rank and not the documents, because two nearly equal
    // scores may swap places when their last bits differ.
    EXPECT_NEAR(got[i].score, expected[i].score, 1e-4F) << i;
    const auto it = alive_scores.find({got[i].segment_ord, got[i].doc_id});
    ASSERT_NE(it, alive_scores.end()) << "not an alive match: " << ::testing::PrintToString(got[i]);
    EXPECT_NEAR(got[i].score, it->second, 1e-4F);
    // A document reported twice could pass the score checks, so each hit must be new.
    EXPECT_TRUE(seen.insert(it->first).second);
    // The hits must also be in strict rank order by the scores they report.
    if (i > 0) EXPECT_TRUE(ranks_before(got[i - 1], got[i]));
  }
}

TEST(TopScoreSearch, EqualsExhaustiveScoringWithoutDeletedDocuments) {
  auto searcher = corpus_searcher();
  auto pool = Executor::pooled(3, "top_score_test");
  ASSERT_TRUE(pool);
  // Factories instead of finished queries: an initializer list copies its elements, which
  // `std::function` allows and `unique_ptr` does not.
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
    // The corpus has 2201 documents, so 5000 and ~0 both ask for more than exist and must return
    // every alive match. For the absent word each limit gives an empty list.
    for (std::uint64_t limit : {1ULL, 7ULL, 100ULL, 5000ULL, ~0ULL}) {
      SCOPED_TRACE(::testing::Message() << "query " << qi << " limit " << limit);
      const auto expected = exhaustive(*searcher, *query, limit);
      auto single = top_score_search(*searcher, *query, limit);
      ASSERT_TRUE(single) << single.error().text();
      expect_same_ranking(*single, expected, all_scores(*searcher, *query));
      auto pooled = top_score_search(*searcher, *query, limit, *pool);
      ASSERT_TRUE(pooled) << pooled.error().text();
      // Exact equality here, unlike the comparison with the exhaustive scores: threads may change
      // neither the hits, nor their order, nor their scores.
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
  // Success proves that `weight` was not called, since this query can't give one.
  auto none = top_score_search(*searcher, bad, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The counterpart: with limit 1 the same query is compiled and its error reaches the caller
  // unchanged.
  auto failed = top_score_search(*searcher, bad, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot compile");
}

// Statistics of no document at all: the average field length is 0 / 0, so every BM25 score is NaN,
// while the score bounds the pruning loops use stay numbers.
class NoDocumentStatistics final : public Bm25StatisticsSource {
 public:
  // All three counts succeed with 0, so the weight is built normally and the NaN appears only in
  // the scores.
  Result<std::uint64_t> total_num_tokens(Field) const override { return 0; }
  Result<std::uint64_t> total_num_docs() const override { return 0; }
  Result<std::uint64_t> doc_freq(const Term&) const override { return 0; }
};

// Every alive match of the segment scored, in rank order, cut to `limit`.
std::vector<ScoredDoc> ranked_matches(const QueryWeight& weight, const SegmentReader& reader, std::uint32_t ord,
                                      std::uint64_t limit) {
  std::vector<ScoredDoc> all;
  // Works on a ready weight for one segment, so callers can supply their own statistics or a
  // hand-written weight, which `exhaustive` does not allow.
  EXPECT_TRUE(weight.for_each(reader, [&](DocId d, Score score) {
    if (!reader.is_deleted(d)) all.push_back({score, ord, d});
  }));
  std::sort(all.begin(), all.end(), ranks_before);
  if (all.size() > limit) all.resize(limit);
  return all;
}

// The same hits in the same order with the same score bits (a NaN equals nothing, itself included).
void expect_same_hits(const std::vector<ScoredDoc>& got, const std::vector<ScoredDoc>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].segment_ord, expected[i].segment_ord) << i;
    EXPECT_EQ(got[i].doc_id, expected[i].doc_id) << i;
    // Comparing the keys lets a NaN equal a NaN with the same bits. It is also stricter than `==`,
    // since it separates -0.0 from 0.0.
    EXPECT_EQ(total_order_key(got[i].score), total_order_key(expected[i].score)) << i;
  }
}

// The offsets 0 and 1 ask for b directly after a. This needs a field indexed with positions.
std::unique_ptr<Query> phrase(const std::string& a, const std::string& b) {
  auto q = PhraseQuery::create({{0, Term::from_field_text(kBody, a)}, {1, Term::from_field_text(kBody, b)}});
  EXPECT_TRUE(q);
  return std::make_unique<PhraseQuery>(std::move(*q));
}

std::unique_ptr<Query> any_of(std::unique_ptr<Query> a, std::unique_ptr<Query> b) {
  std::vector<std::unique_ptr<Query>> q;
  q.push_back(std::move(a));
  q.push_back(std::move(b));
  return std::make_unique<BooleanQuery>(BooleanQuery::all_should(std::move(q)));
}

std::unique_ptr<Query> all_of(std::unique_ptr<Query> a, std::unique_ptr<Query> b) {
  std::vector<std::unique_ptr<Query>> q;
  q.push_back(std::move(a));
  q.push_back(std::move(b));
  return std::make_unique<BooleanQuery>(BooleanQuery::all_must(std::move(q)));
}

// Each pruning loop hands a NaN score to the collector, which ranks it by the total order (a NaN from
// arithmetic has its sign bit set and ranks last) instead of finding no score above its threshold.
TEST(TopScoreSearch, NotANumberScoresAreRankedNeverDropped) {
  // Positions are indexed for the two phrase queries in the list below.
  auto searcher = corpus_searcher(RecordOption::WithFreqsAndPositions);
  const NoDocumentStatistics no_documents;
  // Filled by a lambda called on the spot: the pairs hold `unique_ptr` and can't be copied from an
  // initializer list, yet the vector stays const.
  const std::vector<std::pair<std::string, std::unique_ptr<Query>>> queries = [] {
    std::vector<std::pair<std::string, std::unique_ptr<Query>>> q;
    q.emplace_back("term: its block-skipping loop", term("w0"));
    q.emplace_back("terms OR: block-max WAND", any_of(term("w0"), term("w5")));
    q.emplace_back("terms AND: the two-term block-max walk", all_of(term("w1"), term("w2")));
    q.emplace_back("phrase: its own loop", phrase("w0", "w1"));
    q.emplace_back("term OR phrase: the plain scorer loop", any_of(term("w3"), phrase("w1", "w0")));
    return q;
  }();
  for (const auto& [name, query] : queries) {
    // Only the statistics are false. The postings are real, so the documents still match and reach
    // the pruning loops.
    auto weight = query->weight(ScoringMode::enabled(*searcher, no_documents));
    ASSERT_TRUE(weight) << name;
    for (std::uint64_t limit : {1ULL, 7ULL, 5000ULL}) {
      for (std::uint32_t s = 0; s < searcher->segment_readers().size(); ++s) {
        SCOPED_TRACE(::testing::Message() << name << ", limit " << limit << ", segment " << s);
        const SegmentReader& reader = searcher->segment_reader(s);
        const auto expected = ranked_matches(**weight, reader, s, limit);
        // Segment 1 has a single document that may match nothing. The other two must match, and as
        // these NaN scores rank last, a NaN in front means that no ordinary score is in the list.
        // Without this check the comparison could pass without meeting a NaN.
        if (s != 1) {
          ASSERT_FALSE(expected.empty());
          EXPECT_TRUE(std::isnan(expected.front().score));
        }
        auto got = top_scores_of_segment(**weight, reader, s, limit);
        ASSERT_TRUE(got) << got.error().text();
        expect_same_hits(*got, expected);
      }
    }
  }
}

// A weight whose scorer yields listed scores, for the collector alone.
class ListedScoresWeight final : public QueryWeight {
 public:
  explicit ListedScoresWeight(std::vector<std::pair<DocId, Score>> docs) : docs_(std::move(docs)) {}
  // Ignores the segment and the boost. It passes on the stored list without moving from it, so one
  // weight can serve repeated searches.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    return std::unique_ptr<Scorer>(std::make_unique<testing::VecScorer>(docs_));
  }
  Result<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override { return fail(does_not_match(doc)); }

 private:
  std::vector<std::pair<DocId, Score>> docs_;
};

TEST(TopScoreSearch, NotANumberAmongNumbersTakesItsTotalOrderPlace) {
  auto searcher = corpus_searcher();
  const SegmentReader& reader = searcher->segment_reader(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::pair<DocId, Score>> docs;
  // Best first, the expected order is nan, nan, inf, 2, 1, 0.5, 0, -inf, -nan, -nan, with equal
  // scores ordered by document. So limit 3 keeps the two positive NaNs and inf. Mixing them in
  // document order makes the collector insert above, between and below the hits it already holds.
  const std::vector<float> scores = {2.0F, -nan, nan, 1.0F, -nan, inf, 0.5F, -inf, nan, 0.0F};
  // `d` moves on for each document but `i` only for alive ones, so all ten scores land on
  // documents that the search may return.
  for (DocId d = 0, i = 0; i < scores.size(); ++d) {
    if (!reader.is_deleted(d)) docs.emplace_back(d, scores[i++]);
  }
  const ListedScoresWeight weight(docs);
  // Runs from 1 to 11, which covers each cut through the ten hits and one limit above their
  // number.
  for (std::uint64_t limit = 1; limit <= docs.size() + 1; ++limit) {
    SCOPED_TRACE(::testing::Message() << "limit " << limit);
    auto got = top_scores_of_segment(weight, reader, 0, limit);
    ASSERT_TRUE(got) << got.error().text();
    expect_same_hits(*got, ranked_matches(weight, reader, 0, limit));
  }
}

// Boosts multiply into each scorer's weight: a product that is no finite number is refused, the
// largest finite boost still ranks every match.
TEST(TopScoreSearch, BoostsMultiplyToAFiniteNumberOrAreRefused) {
  auto searcher = corpus_searcher();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto boosted = [](std::unique_ptr<Query> q, float boost) {
    return std::make_unique<BoostQuery>(std::move(q), boost);
  };
  std::vector<std::unique_ptr<Query>> refused;
  // Multiplied from the outside in, 1e30 * 1e30 passes the float maximum of about 3.4e38 and
  // becomes infinity, and infinity times the inner 0 is NaN. From the inside out the product would
  // be 0, so this case depends on the order in which boosts are combined.
  refused.push_back(boosted(boosted(boosted(term("w0"), 0.0F), 1e30F), 1e30F));
  refused.push_back(boosted(term("w0"), inf));
  // The boost wraps a boolean query here, so the refusal must also work when it is handed down to
  // clauses.
  refused.push_back(boosted(any_of(term("w0"), term("w5")), nan));
  for (const auto& query : refused) {
    auto hits = top_score_search(*searcher, *query, 10);
    ASSERT_FALSE(hits) << query->fmt();
    EXPECT_EQ(hits.error().kind(), QuarrixErrorKind::InvalidArgument);
    EXPECT_NE(hits.error().message().find("Boost out of range"), std::string::npos) << hits.error().message();
  }

  // The upper edge of what is accepted. A score that overflows under this boost becomes infinity,
  // and hits with equal scores are then ordered by segment and document.
  const auto largest = boosted(term("w0"), std::numeric_limits<float>::max());
  const SearcherStatistics statistics(*searcher);
  auto weight = largest->weight(ScoringMode::enabled(*searcher, statistics));
  ASSERT_TRUE(weight);
  std::vector<ScoredDoc> expected;
  for (std::uint32_t s = 0; s < searcher->segment_readers().size(); ++s) {
    const auto segment_hits = ranked_matches(**weight, searcher->segment_reader(s), s, ~0ULL);
    expected.insert(expected.end(), segment_hits.begin(), segment_hits.end());
  }
  // Each segment's list is sorted only within itself, so the joined list needs a sort of its own.
  std::sort(expected.begin(), expected.end(), ranks_before);
  // 5000 exceeds the corpus size, so no hit is cut and the full lists can be compared.
  auto hits = top_score_search(*searcher, *largest, 5000);
  ASSERT_TRUE(hits) << hits.error().text();
  expect_same_hits(*hits, expected);
  for (const ScoredDoc& hit : *hits) EXPECT_FALSE(std::isnan(hit.score));
}

TEST(TopScoreSearch, TotalOrderOfScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Ascending under the total order.
  const std::vector<float> ascending = {-nan, -inf, -1.0F, -0.0F, 0.0F, 1e-30F, 1.0F, inf, nan};
  // Checking neighbours is enough, as less-than carries over from pair to pair. The list includes
  // -0.0 before 0.0, which `<` on floats calls equal, and puts NaN at both ends according to its
  // sign.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1])) << i;
  }
}

}  // namespace
}  // namespace quarrix
