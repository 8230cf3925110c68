/*
 * Compares term queries on a small index with BM25 scores recomputed from the tokens that went
 * into it. make_corpus draws the token lists, index_corpus writes them as segments, and
 * expected_scores derives the right answer from the same lists without a scorer. The fixture
 * rebuilds corpus, index and searcher in that order for every test, and its weight helper supplies
 * fresh statistics to scoring queries. On top of this the tests check full iteration, counts,
 * explanations, pruning, seeks, unscored paths and damaged postings. Scores are compared for exact
 * equality, so the order of the float operations matters.
 */
#include "quarrix/src/query/term_query.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/boost_query.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

using testing::TestIndex;
using testing::TopK;

// The field ids follow the order of the add_field calls in corpus_schema, so the constants and
// those calls have to change together.
constexpr Field kBody{0};     // with frequencies and positions
constexpr Field kTags{1};     // Basic: no frequencies, no block maxima in the skip entries
constexpr Field kNoNorms{2};  // frequencies, no fieldnorms
constexpr Field kNum{3};      // u64 fast, not indexed

Schema corpus_schema() {
  SchemaBuilder b;
  auto text = [](RecordOption record, bool norms) {
    TextOptions o;
    o.indexing = TextFieldIndexing{record, norms, "ws"};
    return o;
  };
  // EXPECT is used here because gtest's ASSERT macros return without a value and so cannot appear
  // in a function that returns a Schema.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text(RecordOption::WithFreqsAndPositions, true))));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tags", text(RecordOption::Basic, true))));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("nonorm", text(RecordOption::WithFreqs, false))));
  NumericOptions num;
  num.fast = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("num", num)));
  return std::move(b).build();
}

// The token lists of each document's text fields, per segment; kept to compute the expected scores
// without the engine.
struct Corpus {
  // segment -> doc -> field -> tokens
  std::vector<std::vector<std::map<std::uint32_t, std::vector<std::string>>>> docs;
  // Uses the same segment index as docs and lists the deleted documents in ascending order. Their
  // tokens stay in docs, since deleted documents still enter the expected statistics and scores.
  std::vector<std::vector<DocId>> deleted;
};

Corpus make_corpus(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus c;
  // The first segment has to stay large: the damaged-postings test needs more than 256 of its
  // documents to hold w0. The last one, with 5 documents, covers a tiny segment.
  const std::vector<std::uint32_t> sizes = {700, 300, 5};
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    c.docs.emplace_back();
    c.deleted.emplace_back();
    for (std::uint32_t d = 0; d < sizes[s]; ++d) {
      std::map<std::uint32_t, std::vector<std::string>> fields;
      // About one document in ten gets 30 to 229 tokens and the others 0 to 11. This spreads the
      // length part of the score and also yields documents with an empty body.
      const std::uint32_t len = rng() % 10 == 0 ? 30 + rng() % 200 : rng() % 12;
      for (std::uint32_t i = 0; i < len; ++i) {
        // Skewed vocabulary: w0 in most documents, w29 rare.
        const std::uint32_t r = rng() % 1000;
        // Gives w0 for 30% of tokens and w1 for 15%. Squares modulo 28 take just eight values, so
        // the rest falls on w2, w3, w6, w10, w11, w18, w23 and w27. For r = 451 the square leaves
        // 9, giving w11. The remaining words up to w30 act as absent terms.
        const std::uint32_t w = r < 300 ? 0 : r < 450 ? 1 : 2 + (r * r) % 28;
        fields[0].push_back("w" + std::to_string(w));
      }
      for (std::uint32_t i = 0, n = rng() % 4; i < n; ++i) fields[1].push_back("t" + std::to_string(rng() % 5));
      // Repeats the body tokens, so the two fields differ only in how they are indexed. For a body
      // of length 0 this also creates empty entries under both fields.
      fields[2] = fields[0];
      c.docs[s].push_back(std::move(fields));
      // Deletes about one in seven documents of the second segment. The generator is not drawn
      // from for other segments, so changing this condition also changes every document made after
      // it.
      if (s == 1 && rng() % 7 == 0) c.deleted[s].push_back(d);
    }
  }
  return c;
}

// Puts one space between words and none at the ends. The expected scores rely on indexing
// splitting the text back into the same tokens.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void index_corpus(TestIndex& index, const Corpus& c) {
  for (std::size_t s = 0; s < c.docs.size(); ++s) {
    std::vector<testing::TestDoc> docs;
    for (std::size_t d = 0; d < c.docs[s].size(); ++d) {
      testing::TestDoc fields;
      for (const auto& [field, tokens] : c.docs[s][d]) {
        // A document with no tokens gets no value for the field at all, instead of an empty
        // string.
        if (!tokens.empty()) fields.emplace_back(field, join(tokens));
      }
      // The number restarts in every segment, so value 3 belongs to documents 3, 13, 23 and so on.
      // The fast-field test counts on this pattern.
      fields.emplace_back(kNum.field_id(), std::uint64_t{d % 10});
      docs.push_back(std::move(fields));
    }
    index.add_segment(docs, c.deleted[s]);
  }
}

// BM25 of every matching document, computed from the tokens in f32 in the documented order.
std::vector<std::map<DocId, float>> expected_scores(const Corpus& c, Field field, const std::string& word,
                                                    bool norms, float boost = 1.0F) {
  std::uint64_t n_docs = 0, tokens = 0, doc_freq = 0;
  for (const auto& seg : c.docs) {
    for (const auto& doc : seg) {
      // Counted before the field lookup, so documents without the field still enter the document
      // total and lower the average length. Deleted documents are counted as well.
      ++n_docs;
      auto it = doc.find(field.field_id());
      if (it == doc.end()) continue;
      tokens += it->second.size();
      // Adds one per document however often the word occurs in it, since idf needs documents and
      // not occurrences.
      if (std::count(it->second.begin(), it->second.end(), word) > 0) ++doc_freq;
    }
  }
  const float avgdl = static_cast<float>(tokens) / static_cast<float>(n_docs);
  // The added 1 keeps the logarithm positive even for a word in every document. For a word in none
  // of the 1005 documents it is log(1005.5 / 0.5 + 1) = log(2012), about 7.6.
  const float idf = std::log((static_cast<float>(n_docs - doc_freq) + 0.5F) / (static_cast<float>(doc_freq) + 0.5F) + 1.0F);
  // The 2.2 is K1 + 1 for the K1 of 1.2 used below. The boost is multiplied in here, once per term
  // and not per document.
  const float weight = idf * 2.2F * boost;
  const bool basic = field == kTags;
  std::vector<std::map<DocId, float>> out;
  for (const auto& seg : c.docs) {
    out.emplace_back();
    for (DocId d = 0; d < seg.size(); ++d) {
      auto it = seg[d].find(field.field_id());
      if (it == seg[d].end()) continue;
      const auto tf = std::count(it->second.begin(), it->second.end(), word);
      if (tf == 0) continue;
      const std::uint32_t len = static_cast<std::uint32_t>(it->second.size());
      // The length goes to its fieldnorm id and back through the table, so lengths that share an
      // id get the same value. Using the raw length would give slightly different scores. Without
      // norms every document counts as length 1.
      const float dl = norms ? static_cast<float>(kFieldNormTable[fieldnorm_id_of_length(len)]) : 1.0F;
      // Volatile forces the value to be stored as an f32, so the compiler cannot fuse this step
      // with the next and round differently. For a document of average length, norm is (0.75 +
      // 0.25) x 1.2 = 1.2; with tf 1 the factor is 1 / 2.2, and the score is about the idf.
      volatile float norm = ((dl * 0.75F) / avgdl + 0.25F) * 1.2F;
      const float t = basic ? 1.0F : static_cast<float>(tf);
      volatile float factor = t / (norm + t);
      out.back()[d] = factor * weight;
    }
  }
  return out;
}

class TermQueryCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_ = make_corpus(7);
    index_ = std::make_unique<TestIndex>(corpus_schema());
    index_corpus(*index_, corpus_);
    searcher_ = index_->searcher();
  }
  std::unique_ptr<QueryWeight> weight(const Query& q, bool scoring = true) {
    // The statistics are kept in a member, so they still exist after this helper returns. The next
    // call replaces them, so a test should finish with one weight before asking for another.
    statistics_.emplace(*searcher_);
    auto mode = scoring ? ScoringMode::enabled(*searcher_, *statistics_) : ScoringMode::disabled(searcher_->schema());
    auto w = q.weight(mode);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return std::move(*w);
  }
  bool alive(std::size_t seg, DocId d) const {
    const auto& del = corpus_.deleted[seg];
    return std::find(del.begin(), del.end(), d) == del.end();
  }

  Corpus corpus_;
  std::unique_ptr<TestIndex> index_;
  std::unique_ptr<Searcher> searcher_;
  std::optional<SearcherStatistics> statistics_;
};

struct TermCase {
  Field field;
  bool norms;
};
// The norms flags repeat what corpus_schema sets for these fields; a mismatch would make the
// expected scores wrong, not the engine's.
const TermCase kTermFields[] = {{kBody, true}, {kTags, true}, {kNoNorms, false}};

std::vector<std::string> words_of(Field field) {
  std::vector<std::string> out;
  if (field == kTags) {
    for (int i = 0; i < 6; ++i) out.push_back("t" + std::to_string(i));  // t5 is absent
  } else {
    // Runs one past the generator's highest possible word, so w30 is absent by construction, like
    // t5 among the tags.
    for (int i = 0; i < 31; ++i) out.push_back("w" + std::to_string(i));
  }
  return out;
}

TEST_F(TermQueryCorpus, ScoresMatchIndependentBm25AndExplain) {
  for (const auto& tc : kTermFields) {
    for (const auto& word : words_of(tc.field)) {
      TermQuery q(Term::from_field_text(tc.field, word), RecordOption::WithFreqs);
      auto w = weight(q);
      const auto expected = expected_scores(corpus_, tc.field, word, tc.norms);
      for (std::uint32_t s = 0; s < searcher_->segment_readers().size(); ++s) {
        const SegmentReader& reader = searcher_->segment_reader(s);
        std::map<DocId, float> got;
        ASSERT_TRUE(w->for_each(reader, [&](DocId d, Score score) { got[d] = score; }));
        // The maps must agree on documents and on exact scores. Deleted documents are expected
        // here too, because for_each reports them; the count below leaves them out.
        ASSERT_EQ(got, expected[s]) << word << " field " << tc.field.field_id() << " segment " << s;
        for (const auto& [d, score] : expected[s]) {
          // Explains only documents whose id is a multiple of 37, which keeps the test short while
          // still touching many words and all three fields.
          if (d % 37 != 0) continue;
          auto e = q.explain(*searcher_, DocAddress{s, d});
          ASSERT_TRUE(e);
          EXPECT_EQ(e->value(), score);
        }
        std::uint32_t alive_count = 0;
        for (const auto& [d, score] : expected[s]) alive_count += alive(s, d) ? 1 : 0;
        EXPECT_EQ(*w->count(reader), alive_count) << word;
      }
    }
  }
}

TEST_F(TermQueryCorpus, ExplanationTreeAndMisses) {
  TermQuery q(Term::from_field_text(kBody, "w3"), RecordOption::WithFreqs);
  const auto expected = expected_scores(corpus_, kBody, "w3", true);
  const DocId d = expected[0].begin()->first;
  auto e = q.explain(*searcher_, DocAddress{0, d});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "TermQuery, product of...");
  ASSERT_EQ(e->details()->size(), 3u);
  EXPECT_EQ((*e->details())[0].description(), "(K1+1)");
  EXPECT_EQ((*e->details())[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  EXPECT_EQ((*e->details())[2].description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  EXPECT_EQ((*e->details())[2].details()->size(), 5u);
  EXPECT_EQ(*e->context(), std::vector<std::string>{"Term=Term(field=0, type=Str, \"w3\")"});

  // Walks up from 0 to the first document without w3, so the miss is an ordinary document of the
  // segment and not an id out of range.
  DocId missing = 0;
  while (expected[0].count(missing)) ++missing;
  auto miss = q.explain(*searcher_, DocAddress{0, missing});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "Document #(" + std::to_string(missing) + ") does not match");
  EXPECT_FALSE(q.explain(*searcher_, DocAddress{9, 0}));  // no such segment

  // A boost shows in the top value only; under a boost query the tree gains a "Boost x2 of ..." root.
  BoostQuery boosted(q.clone_query(), 2.0F);
  auto b = boosted.explain(*searcher_, DocAddress{0, d});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->description(), "Boost x2 of ...");
  // Doubling a float is exact, so the boosted value can be compared for equality.
  EXPECT_EQ(b->value(), e->value() * 2.0F);
  EXPECT_EQ(boosted.fmt(), "Boost(query=TermQuery(Term(field=0, type=Str, \"w3\")), boost=2)");
}

TEST_F(TermQueryCorpus, PruningTopKEqualsExhaustive) {
  for (const auto& tc : kTermFields) {
    for (const auto& word : words_of(tc.field)) {
      for (std::size_t k : {1u, 10u, 100u}) {
        TermQuery q(Term::from_field_text(tc.field, word), RecordOption::WithFreqs);
        auto w = weight(q);
        // Both collectors live across the segments, so the threshold reached in one segment is the
        // starting threshold of the next, and pruning is tested with a bound that is already high.
        TopK pruned(k), exhaustive(k);
        for (const auto& reader : searcher_->segment_readers()) {
          ASSERT_TRUE(w->for_each_pruning(pruned.threshold(), *reader, pruned));
          ASSERT_TRUE(w->for_each(*reader, [&](DocId d, Score s) { exhaustive(d, s); }));
        }
        // Compares scores and not documents, because documents with equal scores can compete for
        // the last place and either choice is a correct top k.
        EXPECT_EQ(pruned.scores(), exhaustive.scores()) << word << " k=" << k << " field " << tc.field.field_id();
      }
    }
  }
}

TEST_F(TermQueryCorpus, PruningFromNegativeInfinityReportsEveryDocument) {
  TermQuery q(Term::from_field_text(kBody, "w0"), RecordOption::WithFreqs);
  auto w = weight(q);
  std::vector<std::pair<DocId, Score>> all, pruned;
  ASSERT_TRUE(w->for_each(searcher_->segment_reader(0), [&](DocId d, Score s) { all.emplace_back(d, s); }));
  ASSERT_TRUE(w->for_each_pruning(-std::numeric_limits<Score>::infinity(), searcher_->segment_reader(0),
                                  [&](DocId d, Score s) {
                                    pruned.emplace_back(d, s);
                                    // Returning negative infinity keeps the threshold from rising,
                                    // so no document may be skipped and the pruning loop has to
                                    // match the plain one in documents, scores and order.
                                    return -std::numeric_limits<Score>::infinity();
                                  }));
  // Makes sure that the comparison does not pass on just a handful of documents.
  EXPECT_GT(all.size(), 128u);
  EXPECT_EQ(pruned, all);
}

TEST_F(TermQueryCorpus, SeekAndSeekExactFollowThePostings) {
  TermQuery q(Term::from_field_text(kBody, "w0"), RecordOption::WithFreqs);
  auto w = weight(q);
  const auto expected = expected_scores(corpus_, kBody, "w0", true)[0];
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    auto scorer = w->scorer(searcher_->segment_reader(0), 1.0F);
    ASSERT_TRUE(scorer);
    DocId target = 0;
    // The segment has 700 documents, so going up to 720 also covers targets past the last posting,
    // where the cursor must end.
    while (target < 720) {
      auto it = expected.lower_bound(target);
      const DocId want = it == expected.end() ? TERMINATED_DOC : it->first;
      // Even rounds use seek and odd rounds seek_exact, on a fresh scorer each time because a
      // cursor moves only forward.
      if (round % 2) {
        const SeekOutcome o = (*scorer)->seek_exact(target);
        ASSERT_EQ(o.is_found(), want == target) << target;
        if (!o.is_found()) {
          // On a miss this scorer must name the exact next document, which is stricter than a mere
          // lower bound. The cursor is aligned there too, since the score is read just below after
          // hits and misses alike.
          ASSERT_EQ(o.doc, want);
        }
      } else {
        ASSERT_EQ((*scorer)->seek(target), want) << target;
      }
      if (want != TERMINATED_DOC) ASSERT_EQ((*scorer)->score(), it->second);
      // The first ten rounds move by 1 to 4 documents, the later ones by up to 300. Short steps
      // stay close to the current posting, and long ones jump over many.
      target += 1 + rng() % (round < 10 ? 4 : 300);
    }
    EXPECT_EQ((*scorer)->seek_exact(TERMINATED_DOC), SeekOutcome::not_found(TERMINATED_DOC));
  }
  // Targets past TERMINATED_DOC end the cursor instead of walking the skip entries forever.
  auto scorer = w->scorer(searcher_->segment_reader(0), 1.0F);
  auto* term = scorer_as<TermScorer>(**scorer);
  ASSERT_NE(term, nullptr);
  term->shallow_seek(0xFFFFFFFFu);
  EXPECT_EQ(term->last_doc_in_block(), TERMINATED_DOC);
  EXPECT_EQ(term->seek(0xFFFFFFFFu), TERMINATED_DOC);
}

TEST_F(TermQueryCorpus, WithoutScoresAllDocumentsAndCounts) {
  // Every document of the third segment holds w0? Build a term present in every document: the number.
  // A term in every document of a segment under Disabled is the all-documents cursor.
  TestIndex small(corpus_schema());
  std::vector<testing::TestDoc> docs;
  // All 70 documents hold "all", and the odd ones get an extra token so the lengths differ.
  for (int i = 0; i < 70; ++i) docs.push_back({{kBody.field_id(), std::string("all x") + (i % 2 ? " y" : "")}});
  small.add_segment(docs, {3, 4});
  auto owned = small.searcher();
  const Searcher& searcher = *owned;
  const SegmentReader& reader = searcher.segment_reader(0);
  TermQuery q(Term::from_field_text(kBody, "all"), RecordOption::WithFreqs);
  auto w = q.weight(ScoringMode::disabled(searcher.schema()));
  ASSERT_TRUE(w);
  auto scorer = (*w)->scorer(reader, 1.0F);
  ASSERT_TRUE(scorer);
  EXPECT_TRUE(scorer_is<AllDocSet>(**scorer));
  // Counts leave out the two deleted documents, 70 - 2 = 68, even though the cursor itself covers
  // all of them.
  EXPECT_EQ(*(*w)->count(reader), 68u);
  EXPECT_EQ(*q.count(searcher), 68u);
  std::vector<std::size_t> calls;
  ASSERT_TRUE((*w)->for_each_no_score(reader, [&](std::span<const DocId> d) { calls.push_back(d.size()); }));
  // The 70 documents arrive as a full buffer of 64 and a rest of 6. The sum shows that deleted
  // documents are passed to the callback and left for the caller to filter.
  EXPECT_EQ(calls, (std::vector<std::size_t>{64, 6}));
  auto pruning = (*w)->for_each_pruning(0.0F, reader, [](DocId, Score s) { return s; });
  ASSERT_FALSE(pruning);
  EXPECT_EQ(pruning.error().message(), "for each pruning should only be called if scoring is enabled");

  // An absent term: nothing, and the buffer loop never calls back.
  TermQuery absent(Term::from_field_text(kBody, "nope"), RecordOption::WithFreqs);
  auto aw = absent.weight(ScoringMode::disabled(searcher.schema()));
  int absent_calls = 0;
  ASSERT_TRUE((*aw)->for_each_no_score(reader, [&](std::span<const DocId>) { ++absent_calls; }));
  EXPECT_EQ(absent_calls, 0);
  EXPECT_EQ(*(*aw)->count(reader), 0u);
  // An absent term still gives a scorer, one that stands at the end from the start, so callers
  // need no separate case for it.
  EXPECT_EQ((*(*aw)->scorer(reader, 1.0F))->doc(), TERMINATED_DOC);
}

TEST_F(TermQueryCorpus, FastFieldWithoutIndexAnswersOnlyWithoutScores) {
  TermQuery q(Term::from_field_u64(kNum, 3), RecordOption::Basic);
  auto w = q.weight(ScoringMode::disabled(searcher_->schema()));
  ASSERT_TRUE(w);
  std::uint64_t expected = 0;
  for (std::size_t s = 0; s < corpus_.docs.size(); ++s) {
    // Steps through the documents whose number is 3. The three segments hold 70, 30 and 1 of them,
    // 101 in all, before the deleted ones are taken off.
    for (DocId d = 3; d < corpus_.docs[s].size(); d += 10) expected += alive(s, d) ? 1 : 0;
  }
  EXPECT_EQ(*q.count(*searcher_), expected);
  statistics_.emplace(*searcher_);
  // With scoring enabled the failure comes from building the weight, before any segment is read.
  auto scored = q.weight(ScoringMode::enabled(*searcher_, *statistics_));
  ASSERT_FALSE(scored);
  EXPECT_EQ(scored.error().message(), "Field \"num\" is not indexed.");
}

TEST_F(TermQueryCorpus, DamagedDocumentIdsEndTheScorerWithAnError) {
  // Postings opened with a smaller document limit than they hold stand for damaged ids: the first
  // block passes, a later one is refused, and the loop reports the error instead of a partial result.
  auto inverted = searcher_->segment_reader(0).inverted_index(kBody);
  ASSERT_TRUE(inverted);
  const auto w0 = Term::from_field_text(kBody, "w0");
  auto info = (*inverted)->terms().get(w0.serialized_value_bytes());
  ASSERT_TRUE(info && *info);
  // Guarantees that the postings are long enough for trouble to appear after the first block has
  // been read.
  ASSERT_GT((*info)->doc_freq, 256u);
  auto postings = (*inverted)->read_block_postings(**info, RecordOption::WithFreqs, 400);
  ASSERT_TRUE(postings);
  // The constant norm and the made-up statistics only serve to build a scorer; this test looks at
  // the error and the final position, not at scores.
  TermScorer scorer(std::move(*postings), FieldNormReader::constant(1), Bm25Weight::for_one_term(10, 100, 1.0F));
  TopK top(5);
  // The threshold starts at -1, below any BM25 score, so the first documents read are not pruned
  // away.
  auto st = for_each_pruning_term_scorer(-1.0F, scorer, top);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), QuarrixErrorKind::IoError);
  // The scorer must also stand at the end after the error, so a loop that watches only the
  // document id stops as well.
  EXPECT_EQ(scorer.doc(), TERMINATED_DOC);
  // With a limit of 100 the ids are already out of range in the first block, so opening the
  // postings fails instead of a later read.
  EXPECT_FALSE((*inverted)->read_block_postings(**info, RecordOption::WithFreqs, 100));
}

}  // namespace
}  // namespace quarrix
