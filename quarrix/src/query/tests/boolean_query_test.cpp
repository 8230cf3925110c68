// Boolean queries over a random segment written by our segment writer: documents against set algebra
// on the texts, scores against the sums of the term queries' own scores, top-k of block-max WAND
// against scoring every document, and the assembly's special cases.
#include "quarrix/src/query/boolean_query/boolean_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/boolean_query/boolean_weight.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

// Must stay the id of the one field build_corpus adds, which its documents also write as 0.
constexpr Field kBody{0};

// One segment of random texts over the words w0..w{vocab-1}, the frequent ones in most documents.
struct Corpus {
  // Word counts by document. The position is the DocId, since the texts go into one segment in
  // this order; the tests use these maps as the truth to compare the index with.
  std::vector<std::map<std::string, int>> docs;
  std::optional<Searcher> searcher;
};

// Writes the texts to the index and keeps their word counts beside them. The seed fixes the random
// engine's sequence, but the standard leaves the distribution's algorithm open, so another
// standard library may produce other texts.
Corpus build_corpus(std::uint32_t num_docs, int vocab, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus corpus;
  std::vector<std::string> texts;
  for (std::uint32_t d = 0; d < num_docs; ++d) {
    std::map<std::string, int> counts;
    std::string body;
    const int words = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < words; ++i) {
      // Word k is picked with probability about 1 / (k + 1).
      const double u = std::uniform_real_distribution<double>(0, std::log(vocab + 1.0))(rng);
      // exp(u) lies between 1 and vocab + 1, so truncating and subtracting 1 gives 0 to vocab - 1;
      // min catches rounding at the upper end. With u = 0.5, exp(u) is 1.65 and the word is w0;
      // with u = 3 it is 20.09 and the word is w19.
      const int k = std::min(vocab - 1, static_cast<int>(std::exp(u)) - 1);
      const std::string w = "w" + std::to_string(k);
      body += w + " ";
      ++counts[w];
    }
    corpus.docs.push_back(std::move(counts));
    texts.push_back(std::move(body));
  }
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  testing::TestIndex index(std::move(b).build());
  std::vector<testing::TestDoc> docs;
  for (auto& t : texts) docs.push_back({{0, std::move(t)}});
  // One call puts the whole corpus into a single segment. The helpers below read segment 0 alone
  // and would miss documents in a second one.
  index.add_segment(docs);
  // The TestIndex is a local that ends with this function, so the searcher must be usable without
  // it.
  corpus.searcher = std::move(*index.searcher());
  return corpus;
}

std::unique_ptr<Query> term(const std::string& w) {
  return std::make_unique<TermQuery>(Term::from_field_text(kBody, w), RecordOption::WithFreqs);
}

using Scored = std::map<DocId, Score>;

// Collects the score of each matching document in segment 0 through the walk without pruning. The
// map is ordered by document id, which the top-ten test relies on when it replays the documents.
Scored run_for_each(const Query& q, const Searcher& searcher) {
  const SearcherStatistics stats(searcher);
  auto weight = q.weight(ScoringMode::enabled(searcher, stats));
  EXPECT_TRUE(weight);
  Scored out;
  EXPECT_TRUE((*weight)->for_each(searcher.segment_reader(0), [&](DocId d, Score s) { out[d] = s; }));
  return out;
}

// Returns the best k scores, highest first, from the pruning walk. The callback's return value is
// the new threshold, the score a later document has to beat. With k = 2 and scores 1, 3, 2 the
// threshold goes 0, 1, 2 and the result is 3, 2.
std::vector<Score> top_k(const Query& q, const Searcher& searcher, std::size_t k) {
  const SearcherStatistics stats(searcher);
  auto weight = q.weight(ScoringMode::enabled(searcher, stats));
  EXPECT_TRUE(weight);
  std::vector<Score> heap;  // min-heap of the best k
  Score threshold = 0.0F;
  EXPECT_TRUE((*weight)->for_each_pruning(threshold, searcher.segment_reader(0), [&](DocId, Score s) {
    heap.push_back(s);
    // With std::greater the smallest kept score sits at the front, which makes it both the one to
    // evict and the threshold to return.
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      heap.pop_back();
    }
    // Until k scores are held the threshold must stay at 0; raising it sooner could prune
    // documents that still belong in the result.
    return heap.size() == k ? heap.front() : 0.0F;
  }));
  std::sort(heap.begin(), heap.end(), std::greater<>());
  return heap;
}

// The tolerance is absolute up to a magnitude of 1 and relative above it: 0.00001 for b = 0.5,
// 0.0002 for b = 20. Sums of floats added in another order need this slack. A failed ASSERT leaves
// just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void expect_close(Score a, Score b, const std::string& what) {
  ASSERT_LE(std::abs(a - b), 1e-5F * std::max(1.0F, std::abs(b))) << what << ": " << a << " vs " << b;
}

// Builds the corpus once for the suite, as writing 3000 documents for each test would be repeated
// work. The tests share it and must not change it.
class BooleanQueryOnCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { corpus_ = new Corpus(build_corpus(3000, 40, 17)); }
  static void TearDownTestSuite() { delete corpus_; }
  static Corpus* corpus_;
  const Searcher& searcher() { return *corpus_->searcher; }
};
Corpus* BooleanQueryOnCorpus::corpus_ = nullptr;

TEST_F(BooleanQueryOnCorpus, RandomQueriesMatchSetAlgebraAndWandMatchesExhaustiveTopK) {
  // Scores of each word's own term query, taken once and used as the summands for the expected
  // boolean scores.
  std::map<std::string, Scored> term_scores;
  for (int k = 0; k < 40; ++k) {
    const std::string w = "w" + std::to_string(k);
    term_scores[w] = run_for_each(*term(w), searcher());
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 150; ++round) {
    std::vector<BooleanQuery::Clause> clauses;
    std::vector<std::pair<ClauseOccurrence, std::string>> spec;
    // Two to five clauses. A word may be drawn twice, and each of its clauses then counts
    // separately, both in the score and toward the Should minimum.
    const std::size_t n = 2 + rng() % 4;
    // About half the rounds use Should clauses alone, since a free mix would seldom produce the
    // queries that take the block-max WAND path.
    const bool only_should = rng() % 2 == 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Frequent words (long postings with full blocks) most of the time.
      const std::string w = "w" + std::to_string(rng() % 3 ? rng() % 6 : rng() % 40);
      const auto occ = only_should ? ClauseOccurrence::Should : static_cast<ClauseOccurrence>(rng() % 3);
      // The clauses are moved into the query below, so spec keeps a plain copy from which the
      // expected result is computed.
      spec.emplace_back(occ, w);
      clauses.emplace_back(occ, term(w));
    }
    const BooleanQuery query(std::move(clauses));
    std::string text = query.fmt();

    // The documents: all Must words, no MustNot word, at least the minimum of Should words; without
    // Must clauses the Should clauses are the positive part, so one of them at least.
    bool has_must = false;
    for (const auto& c : spec) has_must = has_must || c.first == ClauseOccurrence::Must;
    // With Should and MustNot clauses alone the minimum is raised to at least 1. A query of
    // nothing but MustNot clauses therefore expects no documents, because the count of matched
    // Should clauses stays at 0.
    const std::uint64_t need = has_must ? query.minimum_number_should_match()
                                        : std::max<std::uint64_t>(query.minimum_number_should_match(), 1);
    Scored want;
    for (DocId d = 0; d < corpus_->docs.size(); ++d) {
      const auto& words = corpus_->docs[d];
      bool ok = true;
      std::size_t should = 0;
      Score score = 0.0F;
      for (const auto& [occ, w] : spec) {
        const bool has = words.contains(w);
        if (occ == ClauseOccurrence::Must && !has) ok = false;
        if (occ == ClauseOccurrence::MustNot && has) ok = false;
        if (occ == ClauseOccurrence::Should && has) ++should;
        // MustNot words add nothing. A document that has already failed may still gather a score
        // here, but it is dropped below because ok is false.
        if (has && occ != ClauseOccurrence::MustNot) score += term_scores[w].at(d);
      }
      if (ok && should >= need) want[d] = score;
    }
    const Scored got = run_for_each(query, searcher());
    // Equal sizes, together with the check that each expected document is present, prove that both
    // sets are the same without a second loop over the results.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (const auto& [d, s] : want) {
      ASSERT_TRUE(got.contains(d)) << text << " doc " << d;
      ASSERT_NO_FATAL_FAILURE(expect_close(got.at(d), s, text));
    }
    // Counting is a separate entry point that reports no scores, so its agreement with the scored
    // walk is checked on its own.
    ASSERT_EQ(*query.count(searcher()), want.size()) << text;

    // Top 10 through the pruning walk (block-max WAND for Should-only term queries).
    std::vector<Score> exhaustive;
    // top_k starts from a threshold of 0, so documents that do not score above 0 are left out of
    // the reference as well.
    for (const auto& [d, s] : got) {
      if (s > 0.0F) exhaustive.push_back(s);
    }
    std::sort(exhaustive.begin(), exhaustive.end(), std::greater<>());
    exhaustive.resize(std::min<std::size_t>(exhaustive.size(), 10));
    const std::vector<Score> pruned = top_k(query, searcher(), 10);
    ASSERT_EQ(pruned.size(), exhaustive.size()) << text;
    // Scores are compared by rank, not by document: where documents tie at the tenth place, either
    // may be kept.
    for (std::size_t i = 0; i < pruned.size(); ++i) ASSERT_NO_FATAL_FAILURE(expect_close(pruned[i], exhaustive[i], text));
  }
}

// The ten best of a pruning walk, kept as a top-10 collector keeps them (a later equal score does not
// displace an earlier one), from a collector floor of -inf (not yet full) or 0.
using Ranked = std::vector<std::pair<Score, DocId>>;

Score keep_best(Ranked& best, DocId d, Score s, Score floor) {
  if (best.size() < 10 || s > best.back().first) {
    auto at = std::find_if(best.begin(), best.end(), [&](const auto& e) { return e.first < s; });
    best.insert(at, {s, d});
    if (best.size() > 10) best.pop_back();
  }
  return best.size() == 10 ? best.back().first : floor;
}

// Runs the 21 word pairs from both floors. The expected ranking replays the full walk under the
// same threshold rule, so the pruning walk has to agree on documents as well as scores.
TEST_F(BooleanQueryOnCorpus, ConjunctionTopTenSkipsBlocksYetMatchesEveryDocumentScored) {
  const std::vector<std::string> words = {"w0", "w1", "w2", "w3", "w5", "w9", "w20"};
  for (const Score floor : {-std::numeric_limits<Score>::infinity(), 0.0F}) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        std::vector<std::unique_ptr<Query>> terms;
        terms.push_back(term(words[i]));
        terms.push_back(term(words[j]));
        const BooleanQuery query = BooleanQuery::all_must(std::move(terms));
        Ranked want;
        for (const auto& [d, s] : run_for_each(query, searcher())) {
          // Mirrors the threshold: a score must exceed the tenth best, or the floor while fewer
          // than ten are held. From a floor of 0 this drops scores of 0, from -inf it keeps them.
          if (s > (want.size() == 10 ? want.back().first : floor)) keep_best(want, d, s, floor);
        }
        const SearcherStatistics stats(searcher());
        auto weight = query.weight(ScoringMode::enabled(searcher(), stats));
        ASSERT_TRUE(weight);
        Ranked got;
        std::size_t calls = 0;
        ASSERT_TRUE((*weight)->for_each_pruning(floor, searcher().segment_reader(0), [&](DocId d, Score s) {
          ++calls;
          return keep_best(got, d, s, floor);
        }));
        // Exact equality of scores and ids, without the tolerance used elsewhere. Ties are settled
        // by arrival, so the pruning walk must deliver documents in ascending order, as the replay
        // does.
        EXPECT_EQ(got, want) << query.fmt() << " from " << floor;
        EXPECT_GE(calls, got.size());
      }
    }
  }
}

std::unique_ptr<Query> all() { return std::make_unique<AllQuery>(); }

BooleanQuery make(std::vector<std::pair<ClauseOccurrence, std::unique_ptr<Query>>> clauses) {
  return BooleanQuery(std::move(clauses));
}

// Turns a readable table of clauses into owned queries, with "*" for the query over all documents.
// The result is filled in a loop because unique_ptr elements cannot be copied out of an
// initializer list.
std::vector<std::pair<ClauseOccurrence, std::unique_ptr<Query>>> clauses_of(
    const std::vector<std::pair<ClauseOccurrence, const char*>>& spec) {
  std::vector<std::pair<ClauseOccurrence, std::unique_ptr<Query>>> out;
  for (auto [occ, w] : spec) out.emplace_back(occ, std::string(w) == "*" ? all() : term(w));
  return out;
}

TEST_F(BooleanQueryOnCorpus, ClausesMatchingAllOrNothing) {
  using enum ClauseOccurrence;
  const std::size_t max_doc = corpus_->docs.size();
  const Scored w1 = run_for_each(*term("w1"), searcher());
  const Scored w2 = run_for_each(*term("w2"), searcher());
  // Guards the cases below: w1 has to match many documents but not all of them, or a clause on it
  // could not be told from one that matches nothing or everything.
  ASSERT_GT(w1.size(), 200u);
  ASSERT_LT(w1.size(), max_doc);

  struct Case {
    const char* name;
    std::vector<std::pair<ClauseOccurrence, const char*>> clauses;
    std::function<std::optional<Score>(DocId)> want;  // score of a matching document, nothing otherwise
  };
  const auto none = [](DocId) { return std::optional<Score>(); };
  // The returned function refers to the score map instead of copying it, so the map must outlive
  // the cases; w1 does.
  const auto of = [](const Scored& s) {
    return [&s](DocId d) { return s.contains(d) ? std::optional<Score>(s.at(d)) : std::nullopt; };
  };
  // The score of a clause over all documents depends on its place. Beside a Must on w1, a Should
  // "*" adds nothing. Among Should clauses it adds 1.0, so a document scoring 0.8 for w1 expects
  // 1.8 and one without w1 expects 1.0. Two Must "*" clauses give 1.0 together, not 2.0.
  const std::vector<Case> cases{
      {"no clauses", {}, none},
      {"only must-not", {{MustNot, "w1"}}, none},
      {"several must-not", {{MustNot, "w1"}, {MustNot, "w2"}}, none},
      {"must absent term", {{Must, "absent"}, {Should, "w1"}}, none},
      {"must-not everything", {{MustNot, "*"}, {Should, "w1"}}, none},
      {"should absent terms only", {{Should, "absent"}, {Should, "nothing"}}, none},
      {"must x, should all", {{Must, "w1"}, {Should, "*"}}, of(w1)},
      {"should x, should all",
       {{Should, "w1"}, {Should, "*"}},
       [&](DocId d) { return std::optional<Score>(w1.contains(d) ? w1.at(d) + 1.0F : 1.0F); }},
      {"must all twice", {{Must, "*"}, {Must, "*"}}, [](DocId) { return std::optional<Score>(1.0F); }},
      {"must x, should y",
       {{Must, "w1"}, {Should, "w2"}},
       [&](DocId d) -> std::optional<Score> {
         if (!w1.contains(d)) return std::nullopt;
         return w1.at(d) + (w2.contains(d) ? w2.at(d) : 0.0F);
       }},
      {"must x, must-not y",
       {{Must, "w1"}, {MustNot, "w2"}},
       [&](DocId d) -> std::optional<Score> {
         if (!w1.contains(d) || w2.contains(d)) return std::nullopt;
         return w1.at(d);
       }},
  };
  for (const auto& c : cases) {
    const BooleanQuery q = make(clauses_of(c.clauses));
    const Scored got = run_for_each(q, searcher());
    std::size_t expected = 0;
    // Goes through every document id and not just the results, so that both missing and surplus
    // matches are caught.
    for (DocId d = 0; d < max_doc; ++d) {
      const auto want = c.want(d);
      ASSERT_EQ(got.contains(d), want.has_value()) << c.name << " doc " << d;
      if (!want) continue;
      ++expected;
      ASSERT_NO_FATAL_FAILURE(expect_close(got.at(d), *want, c.name));
    }
    EXPECT_EQ(*q.count(searcher()), expected) << c.name;
    // When nothing matches, document 0 is as good as any for checking that explain refuses it.
    if (expected == 0) {
      EXPECT_EQ(q.explain(searcher(), DocAddress{0, 0}).error().message(), "Document #(0) does not match") << c.name;
    }
  }

  // Without scores, Should x plus Should all is the all-documents scorer alone, and Must x plus
  // Should y never moves y.
  const BooleanQuery x_or_all = make(clauses_of({{Should, "w1"}, {Should, "*"}}));
  auto weight = x_or_all.weight(ScoringMode::disabled(searcher().schema(), &searcher()));
  ASSERT_TRUE(weight);
  auto scorer = (*weight)->scorer(searcher().segment_reader(0), 1.0F);
  ASSERT_TRUE(scorer);
  // The concrete type is checked because a union of w1 with all documents would return the same
  // documents and hide that the simplification was lost.
  EXPECT_TRUE(scorer_is<AllDocSet>(**scorer));
  EXPECT_EQ(*make(clauses_of({{Must, "w1"}, {Should, "w2"}})).count(searcher()), w1.size());
}

TEST_F(BooleanQueryOnCorpus, MinimumShouldMatch) {
  using enum ClauseOccurrence;
  const Scored w0 = run_for_each(*term("w0"), searcher());
  const Scored w1 = run_for_each(*term("w1"), searcher());
  const Scored w2 = run_for_each(*term("w2"), searcher());
  const SearcherStatistics stats(searcher());
  const ScoringMode mode = ScoringMode::enabled(searcher(), stats);
  // The three minimums cover a true choice of two out of three, the case where each Should clause
  // is required, and a minimum above the number of Should clauses, which no document can reach.
  for (std::uint64_t minimum : {2u, 3u, 4u}) {
    std::vector<BooleanQueryWeight<SumScoreCombiner>::Clause> clauses;
    // The weights are built by hand so that the minimum can be passed in directly. Each term query
    // is a temporary that ends with its statement, so the weight must not depend on it afterwards.
    for (const char* w : {"w0", "w1", "w2"}) clauses.emplace_back(Should, *term(w)->weight(mode));
    // A Must clause over every document is stripped; the join then intersects the disjunction with an
    // all-documents scorer of its own, which adds 1.0 to every score.
    clauses.emplace_back(Must, *all()->weight(mode));
    const BooleanQueryWeight<SumScoreCombiner> weight(std::move(clauses), minimum, true);
    Scored got;
    ASSERT_TRUE(weight.for_each(searcher().segment_reader(0), [&](DocId d, Score s) { got[d] = s; }));
    std::size_t expected = 0;
    for (DocId d = 0; d < corpus_->docs.size(); ++d) {
      // The bools add up as integers, giving the number of Should words the document holds, from 0
      // to 3.
      const int held = w0.contains(d) + w1.contains(d) + w2.contains(d);
      ASSERT_EQ(got.contains(d), held >= static_cast<int>(minimum)) << minimum << " doc " << d;
      if (held < static_cast<int>(minimum)) continue;
      ++expected;
      // With a minimum of 2, a document scoring 0.3 for w0 and 0.9 for w2 expects 1.0 + 0.3 + 0.9
      // = 2.2. With a minimum of 3 the expected score is the three term scores without the extra
      // 1.0.
      const Score sum = (minimum < 3 ? 1.0F : 0.0F) + (w0.contains(d) ? w0.at(d) : 0.0F) + (w1.contains(d) ? w1.at(d) : 0.0F) +
                        (w2.contains(d) ? w2.at(d) : 0.0F);
      ASSERT_NO_FATAL_FAILURE(expect_close(got.at(d), sum, "minimum"));
    }
    EXPECT_EQ(*weight.count(searcher().segment_reader(0)), expected);
  }
}

// A clause weight whose explanation fails with a given error.
class FailingExplainWeight final : public QueryWeight {
 public:
  explicit FailingExplainWeight(QuarrixError error) : error_(std::move(error)) {}
  // Matches every document of the segment, so the clause takes part in the boolean match and the
  // failure comes from explain alone.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score) const override {
    return std::unique_ptr<Scorer>(std::make_unique<AllDocSet>(reader.max_doc()));
  }
  Result<ScoreExplanation> explain(const SegmentReader&, DocId) const override { return fail(error_); }

 private:
  QuarrixError error_;
};

TEST_F(BooleanQueryOnCorpus, ExplainListsMatchingClausesAndPropagatesReadErrors) {
  using enum ClauseOccurrence;
  const Scored w1 = run_for_each(*term("w1"), searcher());
  const Scored w2 = run_for_each(*term("w2"), searcher());
  // TERMINATED_DOC marks that no document was found; the assertion after the loop stops the test
  // before it is used as an address.
  DocId only_w1 = TERMINATED_DOC;
  for (const auto& [d, s] : w1) {
    if (!w2.contains(d)) {
      only_w1 = d;
      break;
    }
  }
  ASSERT_NE(only_w1, TERMINATED_DOC);
  // The MustNot term occurs nowhere in the corpus, so it excludes nothing and must leave no trace
  // in the explanation.
  const BooleanQuery q = make(clauses_of({{Should, "w1"}, {Should, "w2"}, {MustNot, "absent"}}));
  auto e = q.explain(searcher(), DocAddress{0, only_w1});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->description(), "BooleanClause. sum of ...");
  EXPECT_EQ(e->value(), w1.at(only_w1));
  ASSERT_TRUE(e->details());
  ASSERT_EQ(e->details()->size(), 1u);  // the w2 clause does not match and is left out
  EXPECT_EQ(e->details()->at(0).value(), w1.at(only_w1));

  auto weight = q.weight(ScoringMode::disabled(searcher().schema(), &searcher()));
  auto plain = (*weight)->explain(searcher().segment_reader(0), only_w1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(plain->value(), 1.0F);
  EXPECT_FALSE(plain->details());

  // A clause whose explanation fails for another reason than not matching fails the whole.
  for (bool io : {false, true}) {
    std::vector<BooleanQueryWeight<SumScoreCombiner>::Clause> clauses;
    clauses.emplace_back(Should, std::make_unique<FailingExplainWeight>(
                                     io ? QuarrixError(IoError::invalid_data("damaged postings")) : does_not_match(3)));
    clauses.emplace_back(Should, std::make_unique<FailingExplainWeight>(does_not_match(3)));
    const BooleanQueryWeight<SumScoreCombiner> failing(std::move(clauses), 1, true);
    auto r = failing.explain(searcher().segment_reader(0), 3);
    // When both clauses answer that they do not match, explain still succeeds, without details. An
    // I/O error in one clause must surface instead of being taken for a clause that does not
    // match.
    EXPECT_EQ(r.has_value(), !io);
    if (io) {
      EXPECT_EQ(r.error().kind(), QuarrixErrorKind::IoError);
    } else {
      EXPECT_FALSE(r->details());
    }
  }
}

TEST(BooleanQuery, CountsSkipDeletedDocuments) {
  using enum ClauseOccurrence;
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "ws"};
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  testing::TestIndex index(std::move(b).build());
  std::vector<testing::TestDoc> docs;
  std::vector<DocId> deleted;
  std::size_t or_alive = 0, and_alive = 0, not_alive = 0, or_all = 0, and_all = 0, not_all = 0;
  for (DocId d = 0; d < 1000; ++d) {
    // 3, 5 and 7 share no factors, so each mix of a, c and deleted occurs within 105 documents.
    // Document 15 holds both words and is alive, document 105 holds both and is deleted.
    const bool a = d % 3 == 0, c = d % 5 == 0, dead = d % 7 == 0;
    // The closing "x" keeps the text from being empty when a document has neither word, as in
    // document 2.
    docs.push_back({{0, std::string(a ? "a " : "") + (c ? "c " : "") + "x"}});
    if (dead) deleted.push_back(d);
    if (!dead && (a || c)) ++or_alive;
    if (!dead && a && c) ++and_alive;
    if (!dead && a && !c) ++not_alive;
    or_all += a || c;
    and_all += a && c;
    not_all += a && !c;
  }
  // The same documents go in twice, so the counts must apply deletions per segment. For a and c
  // together that is 57 living documents here plus 67 in the second segment, 124 in total.
  index.add_segment(docs, deleted);
  index.add_segment(docs);  // a second segment without deletions
  const auto searcher = index.searcher();
  EXPECT_EQ(*make(clauses_of({{Should, "a"}, {Should, "c"}})).count(*searcher), or_alive + or_all);
  EXPECT_EQ(*make(clauses_of({{Must, "a"}, {Must, "c"}})).count(*searcher), and_alive + and_all);
  EXPECT_EQ(*make(clauses_of({{Must, "a"}, {MustNot, "c"}})).count(*searcher), not_alive + not_all);
}

// Damaged postings end a term scorer early; a boolean walk over it reports the read error instead of
// passing off the documents before it as the whole answer.
TEST(BooleanQuery, DamagedPostingsInsideCompositionsAreErrors) {
  using enum ClauseOccurrence;
  Index index = testing::ram_index();
  testing::TestSegment spec;
  spec.max_doc = 300;
  testing::TestTermField body{testing::kBody, RecordOption::WithFreqs, {}, 600};
  for (DocId d = 0; d < 200; ++d) body.terms["a"].push_back(d);
  body.terms["a"].push_back(5000);  // in the tail block, past the segment's 300 documents
  // Document 250 lies beyond 199, the last valid document of "a", so intersecting the two lists
  // has to read on into the damaged part.
  body.terms["b"] = {5, 150, 250};
  spec.fields.push_back(body);
  // One fieldnorm for each of the 300 documents, so that the segment opens and the failure comes
  // from the postings.
  spec.fieldnorms[testing::kBody] = std::vector<std::uint8_t>(300, 1);
  testing::commit_segments(index, {testing::write_test_segment(index, spec)}, 1);
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  ASSERT_TRUE(reader);
  const Searcher searcher = reader->searcher();
  const SearcherStatistics stats(searcher);
  // A separate helper is needed because this index uses the field of the test segment writer, not
  // this file's kBody.
  auto text_term = [](const char* w) {
    return std::make_unique<TermQuery>(Term::from_field_text(Field(testing::kBody), w), RecordOption::WithFreqs);
  };
  // Covers the union and the intersection, each through four entry points: the scored walk, the
  // pruning walk, the walk without scores, and the count. An error has to come back from each one.
  for (ClauseOccurrence occ : {Should, Must}) {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(occ, text_term("a"));
    clauses.emplace_back(occ, text_term("b"));
    const BooleanQuery q(std::move(clauses));
    auto weight = q.weight(ScoringMode::enabled(searcher, stats));
    ASSERT_TRUE(weight);
    const SegmentReader& seg = searcher.segment_reader(0);
    auto each = (*weight)->for_each(seg, [](DocId, Score) {});
    ASSERT_FALSE(each) << occurrence_name(occ);
    EXPECT_EQ(each.error().kind(), QuarrixErrorKind::IoError);
    // Returning the score itself as the threshold makes this a top-1 walk.
    EXPECT_FALSE((*weight)->for_each_pruning(0.0F, seg, [](DocId, Score s) { return s; }));
    EXPECT_FALSE((*weight)->for_each_no_score(seg, [](std::span<const DocId>) {}));
    EXPECT_FALSE(q.count(searcher)) << occurrence_name(occ);
  }
}

TEST(BooleanQuery, TextTermsAndCopies) {
  using enum ClauseOccurrence;
  const BooleanQuery q = make(clauses_of({{Must, "a"}, {MustNot, "b"}}));
  EXPECT_EQ(q.minimum_number_should_match(), 0u);
  // The minimum of all_should depends on its input: 0 for an empty list, 1 once there are clauses,
  // as the query of two terms below shows.
  EXPECT_EQ(BooleanQuery::all_should({}).minimum_number_should_match(), 0u);
  std::vector<std::unique_ptr<Query>> two;
  two.push_back(term("a"));
  two.push_back(term("b"));
  const BooleanQuery should = BooleanQuery::all_should(std::move(two));
  EXPECT_EQ(should.minimum_number_should_match(), 1u);
  EXPECT_EQ(should.clone_query()->fmt(), should.fmt());
  EXPECT_EQ(q.fmt(), "BooleanQuery { subqueries: [(Must, " + term("a")->fmt() + "), (MustNot, " + term("b")->fmt() +
                         ")], minimum_number_should_match: 0 }");
  std::vector<std::string> seen;
  q.query_terms([&](const Term& t, bool) { seen.push_back(t.to_string()); });
  EXPECT_EQ(seen.size(), 2u);  // the MustNot term too
}

}  // namespace
}  // namespace quarrix
