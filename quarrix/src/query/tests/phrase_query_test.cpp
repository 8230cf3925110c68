// Phrase and phrase-prefix queries over random segments written by our segment writer: matches and
// phrase counts against a brute-force scan of the texts, scores against BM25 computed here from the
// counts, explanations against scores, and the hand-made cases of sloppy and prefixed phrases.
#include "quarrix/src/query/phrase_query/phrase_query.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/boost_query.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_query.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

constexpr Field kBody{0};
using Words = std::vector<std::string>;

std::vector<Words> split_all(const std::vector<std::string>& texts) {
  std::vector<Words> out;
  for (const auto& t : texts) {
    std::istringstream in(t);
    Words w;
    for (std::string s; in >> s;) w.push_back(s);
    out.push_back(std::move(w));
  }
  return out;
}

Schema body_schema(RecordOption record = RecordOption::WithFreqsAndPositions) {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{record, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  TextOptions plain;
  plain.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("plain", plain)));
  return std::move(b).build();
}

// Segments of texts; each segment's documents are numbered from 0.
struct Fixture {
  std::vector<std::vector<Words>> segments;
  std::optional<Searcher> searcher;

  explicit Fixture(const std::vector<std::vector<std::string>>& texts) {
    testing::TestIndex index(body_schema());
    for (const auto& seg : texts) {
      std::vector<testing::TestDoc> docs;
      for (const auto& t : seg) docs.push_back({{0, t}, {1, t}});
      index.add_segment(docs);
      segments.push_back(split_all(seg));
    }
    searcher = std::move(*index.searcher());
  }
};

std::vector<PhraseTerm> phrase(const std::vector<std::pair<std::size_t, std::string>>& words, Field field = kBody) {
  std::vector<PhraseTerm> out;
  for (const auto& [o, w] : words) out.emplace_back(o, Term::from_field_text(field, w));
  return out;
}

PhraseQuery make_phrase(const std::vector<std::pair<std::size_t, std::string>>& words, std::uint32_t slop = 0) {
  auto q = PhraseQuery::create(phrase(words), slop);
  EXPECT_TRUE(q);
  return std::move(*q);
}

using Scored = std::map<DocId, Score>;

// Matches of segment `seg` with their scores, scored or not.
Scored run(const Query& q, const Searcher& searcher, std::uint32_t seg, bool scoring, Score boost = 1.0F) {
  const SearcherStatistics stats(searcher);
  auto weight = scoring ? q.weight(ScoringMode::enabled(searcher, stats))
                        : q.weight(ScoringMode::disabled(searcher.schema()));
  EXPECT_TRUE(weight) << weight.error().text();
  auto scorer = (*weight)->scorer(searcher.segment_reader(seg), boost);
  EXPECT_TRUE(scorer);
  Scored out;
  for (DocId d = (*scorer)->doc(); d != TERMINATED_DOC; d = (*scorer)->advance()) out[d] = (*scorer)->score();
  return out;
}

// Starts s at which every word stands at s + its offset (offsets relative to the first word).
std::uint32_t exact_count(const Words& doc, const std::vector<std::pair<std::size_t, std::string>>& words) {
  std::uint32_t n = 0;
  for (std::size_t s = 0; s < doc.size(); ++s) {
    bool all = true;
    for (const auto& [o, w] : words) {
      if (s + o >= doc.size() || doc[s + o] != w) {
        all = false;
        break;
      }
    }
    n += all;
  }
  return n;
}

// BM25 over the given terms of the body field, computed from the searcher's counts and the document's
// length alone.
float expected_bm25(const Searcher& searcher, const std::vector<std::string>& terms, std::size_t length,
                    std::uint32_t tf, float boost = 1.0F) {
  std::uint64_t docs = 0;
  std::uint64_t tokens = 0;
  std::map<std::string, std::uint64_t> df;
  for (const auto& reader : searcher.segment_readers()) {
    docs += reader->max_doc();
    auto inv = reader->inverted_index(kBody);
    tokens += (*inv)->total_num_tokens();
    for (const auto& t : std::set<std::string>(terms.begin(), terms.end())) {
      auto info = (*inv)->terms().get(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      if (*info) df[t] += (**info).doc_freq;
    }
  }
  float idf = 0.0F;
  for (const auto& t : terms) {
    const double n = static_cast<double>(df[t]);
    idf += static_cast<float>(std::log(1.0 + (static_cast<double>(docs) - n + 0.5) / (n + 0.5)));
  }
  const double avg = static_cast<double>(tokens) / static_cast<double>(docs);
  const double len = kFieldNormTable[fieldnorm_id_of_length(static_cast<std::uint32_t>(length))];
  const double norm = 1.2 * (1.0 - 0.75 + 0.75 * len / avg);
  return static_cast<float>(boost * idf * 2.2 * tf / (tf + norm));
}

void expect_close(float got, float want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-4 * std::max(1.0F, std::fabs(want))) << what;
}

std::vector<std::vector<std::string>> random_texts(std::uint32_t seed, const Words& vocab, std::size_t num_segments,
                                                   std::size_t docs_per_segment, std::size_t max_len) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::string>> out(num_segments);
  for (auto& seg : out) {
    for (std::size_t d = 0; d < docs_per_segment; ++d) {
      const std::size_t len = 1 + rng() % max_len;
      std::string t;
      for (std::size_t i = 0; i < len; ++i) t += vocab[rng() % vocab.size()] + " ";
      seg.push_back(t);
    }
  }
  return out;
}

// Exact phrases of two to four words at random offsets (gaps included) over two segments large
// enough for full postings and position blocks: matches, counts and scores against the scan.
TEST(PhraseQuery, ExactPhrasesAgainstBruteForce) {
  const Words vocab = {"a", "b", "c", "d", "e"};
  Fixture fx(random_texts(7, vocab, 2, 400, 40));
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::size_t, std::string>> words;
    const std::size_t n = 2 + rng() % 3;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
      words.emplace_back(offset, vocab[rng() % vocab.size()]);
      offset += 1 + (rng() % 4 == 0);
    }
    const PhraseQuery q = make_phrase(words);
    std::vector<std::string> terms;
    for (const auto& [o, w] : words) terms.push_back(w);
    for (std::uint32_t seg = 0; seg < 2; ++seg) {
      const Scored scored = run(q, *fx.searcher, seg, true);
      const Scored unscored = run(q, *fx.searcher, seg, false);
      Scored want;
      for (std::size_t d = 0; d < fx.segments[seg].size(); ++d) {
        const std::uint32_t tf = exact_count(fx.segments[seg][d], words);
        if (tf) want[static_cast<DocId>(d)] = expected_bm25(*fx.searcher, terms, fx.segments[seg][d].size(), tf);
      }
      ASSERT_EQ(scored.size(), want.size()) << q.fmt();
      ASSERT_EQ(unscored.size(), want.size()) << q.fmt();
      for (const auto& [d, s] : want) {
        ASSERT_TRUE(scored.count(d)) << q.fmt() << " doc " << d;
        expect_close(scored.at(d), s, q.fmt());
        EXPECT_EQ(unscored.at(d), 1.0F);
      }
      // The top-k walk passes over documents by a bound; it must find the same best scores.
      const SearcherStatistics stats(*fx.searcher);
      auto weight = q.weight(ScoringMode::enabled(*fx.searcher, stats));
      ASSERT_TRUE(weight);
      testing::TopK top(5);
      ASSERT_TRUE((*weight)->for_each_pruning(-INFINITY, fx.searcher->segment_reader(seg),
                                              [&](DocId d, Score s) { return top(d, s); }));
      testing::TopK all(5);
      for (const auto& [d, s] : scored) all(d, s);
      EXPECT_EQ(top.scores(), all.scores()) << q.fmt();
    }
  }
}

// Two words with a slop: a document matches when some pair of their occurrences implies phrase
// starts at most the slop apart.
TEST(PhraseQuery, SloppyPairsAgainstBruteForce) {
  const Words vocab = {"a", "b", "c", "d", "e", "f"};
  Fixture fx(random_texts(3, vocab, 1, 500, 30));
  const auto& docs = fx.segments[0];
  for (std::uint32_t slop : {1U, 2U, 5U}) {
    for (const auto& [x, y] : std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"c", "c"}, {"f", "a"}}) {
      for (bool scoring : {false, true}) {
        const PhraseQuery q = make_phrase({{0, x}, {1, y}}, slop);
        const Scored got = run(q, *fx.searcher, 0, scoring);
        std::set<DocId> want;
        for (std::size_t d = 0; d < docs.size(); ++d) {
          for (std::size_t i = 0; i < docs[d].size(); ++i) {
            for (std::size_t j = 0; j < docs[d].size(); ++j) {
              // Shifted: x at i + 1, y at j; |difference| is the distance of the implied starts.
              if (docs[d][i] == x && docs[d][j] == y &&
                  static_cast<std::uint32_t>(std::abs(static_cast<long>(i + 1) - static_cast<long>(j))) <= slop) {
                want.insert(static_cast<DocId>(d));
              }
            }
          }
        }
        std::set<DocId> got_docs;
        for (const auto& [d, s] : got) got_docs.insert(d);
        EXPECT_EQ(got_docs, want) << q.fmt() << " scoring " << scoring;
      }
    }
  }
}

TEST(PhraseQuery, HandMadeSlopCases) {
  Fixture fx({{"a b", "b a", "a x b", "a x b x c", "a b x a b"}});
  struct Case {
    std::vector<std::pair<std::size_t, std::string>> words;
    std::uint32_t slop;
    std::set<DocId> want;
  };
  const std::vector<Case> cases = {
      {{{0, "a"}, {1, "b"}}, 0, {0, 4}},
      {{{0, "a"}, {1, "b"}}, 1, {0, 2, 3, 4}},
      {{{0, "a"}, {1, "b"}}, 2, {0, 1, 2, 3, 4}},
  };
  // Terms of equal document frequencies: each step of a x b x c uses one unit of slop, together two.
  Fixture three(std::vector<std::vector<std::string>>{{"a x b x c", "c b a"}});
  const std::vector<Case> three_cases = {
      {{{0, "a"}, {1, "b"}, {2, "c"}}, 1, {}},
      {{{0, "a"}, {1, "b"}, {2, "c"}}, 2, {0}},
  };
  for (const auto& [f, list] : {std::pair{&fx, &cases}, std::pair{&three, &three_cases}}) {
    for (const auto& c : *list) {
      for (bool scoring : {false, true}) {
        const Scored got = run(make_phrase(c.words, c.slop), *f->searcher, 0, scoring);
        std::set<DocId> docs;
        for (const auto& [d, s] : got) docs.insert(d);
        EXPECT_EQ(docs, c.want) << make_phrase(c.words, c.slop).fmt() << " scoring " << scoring;
      }
    }
  }
  // a b x a b holds the phrase twice: term frequency 2.
  const Scored twice = run(make_phrase({{0, "a"}, {1, "b"}}), *fx.searcher, 0, true);
  expect_close(twice.at(4), expected_bm25(*fx.searcher, {"a", "b"}, 5, 2), "twice");
}

TEST(PhraseQuery, RefusalsAndTexts) {
  EXPECT_TRUE(PhraseQuery::create(phrase({{0, "a"}, {1, "b"}}), 255));
  auto wide = PhraseQuery::create(phrase({{0, "a"}, {1, "b"}}), 256);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), QuarrixErrorKind::InvalidArgument);
  EXPECT_THROW((void)PhraseQuery::create(phrase({{0, "a"}}), 0), std::logic_error);
  std::vector<PhraseTerm> mixed = phrase({{0, "a"}});
  mixed.emplace_back(1, Term::from_field_text(Field(1), "b"));
  EXPECT_THROW((void)PhraseQuery::create(mixed, 0), std::logic_error);

  const PhraseQuery q = make_phrase({{1, "b"}, {0, "a"}}, 2);
  EXPECT_EQ(q.fmt(), "PhraseQuery { field: Field(0), phrase_terms: [(0, " + Term::from_field_text(kBody, "a").to_string() +
                         "), (1, " + Term::from_field_text(kBody, "b").to_string() + ")], slop: 2 }");

  Fixture fx({{"a b"}});
  auto no_positions = PhraseQuery::create(phrase({{0, "a"}, {1, "b"}}, Field(1)), 0);
  ASSERT_TRUE(no_positions);
  auto weight = no_positions->weight(ScoringMode::disabled(fx.searcher->schema()));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().text(),
            QuarrixError::schema_error("Applied phrase query on field \"plain\", which does not have positions indexed")
                .text());
}

TEST(PhraseQuery, ExplainSeekExactAndMissingTerms) {
  Fixture fx({{"a b c", "a c b", "x y", "b a b a b"}});
  const PhraseQuery q = make_phrase({{0, "a"}, {1, "b"}});
  const SearcherStatistics stats(*fx.searcher);
  auto weight = q.weight(ScoringMode::enabled(*fx.searcher, stats));
  ASSERT_TRUE(weight);
  const SegmentReader& reader = fx.searcher->segment_reader(0);
  const Scored scored = run(q, *fx.searcher, 0, true, 3.0F);
  for (DocId d : {0U, 3U}) {
    auto e = (*weight)->explain(reader, d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "Phrase Scorer");
    // The caller's boost plays no part in the explanation.
    expect_close(e->value() * 3.0F, scored.at(d), "explain");
    ASSERT_TRUE(e->details());
    EXPECT_EQ(e->details()->front().value(), e->value());
  }
  auto miss = (*weight)->explain(reader, 1);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().text(), does_not_match(1).text());

  // Doc 1 holds both terms but not the phrase.
  auto scorer = (*weight)->scorer(reader, 1.0F);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->seek_exact(1), SeekOutcome::not_found(2));

  // A term absent from the segment gives the empty scorer.
  const PhraseQuery absent = make_phrase({{0, "a"}, {1, "zzz"}});
  auto w2 = absent.weight(ScoringMode::enabled(*fx.searcher, stats));
  ASSERT_TRUE(w2);
  auto s2 = (*w2)->scorer(reader, 1.0F);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(scorer_is<EmptyScorer>(**s2));
  EXPECT_FALSE((*w2)->explain(reader, 0));
  auto count = q.count(*fx.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2U);
}

// ---- Phrase-prefix ----

PhrasePrefixQuery make_prefix(const std::vector<std::pair<std::size_t, std::string>>& words) {
  return PhrasePrefixQuery(phrase(words));
}

// Fixed words at their offsets and a word beginning with the prefix at the prefix's offset, over
// random texts whose prefix family has few enough keys for every key to be expanded.
TEST(PhrasePrefixQuery, AgainstBruteForce) {
  const Words vocab = {"a", "b", "c", "pa", "pab", "pb", "q"};
  Fixture fx(random_texts(5, vocab, 2, 300, 30));
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::size_t, std::string>> words;
    const std::size_t fixed = 1 + rng() % 3;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < fixed; ++i) {
      words.emplace_back(offset, vocab[rng() % 3]);
      offset += 1 + (rng() % 3 == 0);  // a removed stopword leaves a gap
    }
    const std::string prefix = (rng() % 2) ? "pa" : "p";
    words.emplace_back(offset, prefix);
    const PhrasePrefixQuery q = make_prefix(words);
    std::vector<std::pair<std::size_t, std::string>> fixed_words(words.begin(), words.end() - 1);
    std::vector<std::string> terms;
    for (const auto& [o, w] : fixed_words) terms.push_back(w);
    for (std::uint32_t seg = 0; seg < 2; ++seg) {
      for (bool scoring : {false, true}) {
        const Scored got = run(q, *fx.searcher, seg, scoring, 2.0F);
        Scored want;
        for (std::size_t d = 0; d < fx.segments[seg].size(); ++d) {
          const Words& doc = fx.segments[seg][d];
          std::uint32_t hits = 0;
          for (std::size_t s = 0; s + offset < doc.size(); ++s) {
            bool all = doc[s + offset].rfind(prefix, 0) == 0;
            for (const auto& [o, w] : fixed_words) all = all && doc[s + o] == w;
            hits += all;
          }
          if (hits) want[static_cast<DocId>(d)] = scoring ? expected_bm25(*fx.searcher, terms, doc.size(), hits, 2.0F) : 1.0F;
        }
        ASSERT_EQ(got.size(), want.size()) << q.fmt() << " scoring " << scoring;
        for (const auto& [d, s] : want) {
          ASSERT_TRUE(got.count(d)) << q.fmt() << " doc " << d;
          expect_close(got.at(d), s, q.fmt());
        }
      }
    }
  }
}

TEST(PhrasePrefixQuery, PlacesExplanationsAndExpansionLimit) {
  Fixture fx({{"a b cat", "a b x cat", "a x b cat", "a b cat a b cow", "a x cat", "a cat", "a b cat a b dog"}});
  const auto docs_of = [&](const PhrasePrefixQuery& q) {
    std::set<DocId> out;
    for (const auto& [d, s] : run(q, *fx.searcher, 0, false)) out.insert(d);
    return out;
  };
  EXPECT_EQ(docs_of(make_prefix({{0, "a"}, {1, "b"}, {2, "c"}})), (std::set<DocId>{0, 3, 6}));
  // The prefix at offset 3 stands after a gap.
  EXPECT_EQ(docs_of(make_prefix({{0, "a"}, {1, "b"}, {3, "c"}})), (std::set<DocId>{1}));
  EXPECT_EQ(docs_of(make_prefix({{0, "a"}, {2, "c"}})), (std::set<DocId>{0, 3, 4, 6}));

  // Scores and explanations agree: both use the prefix hits (two in doc 3, one in doc 6).
  const PhrasePrefixQuery q = make_prefix({{0, "a"}, {1, "b"}, {2, "c"}});
  const SearcherStatistics stats(*fx.searcher);
  auto weight = q.weight(ScoringMode::enabled(*fx.searcher, stats));
  ASSERT_TRUE(weight);
  const Scored scored = run(q, *fx.searcher, 0, true, 2.0F);
  expect_close(scored.at(3), expected_bm25(*fx.searcher, {"a", "b"}, 6, 2, 2.0F), "two hits");
  expect_close(scored.at(6), expected_bm25(*fx.searcher, {"a", "b"}, 6, 1, 2.0F), "one hit");
  for (DocId d : {0U, 3U, 6U}) {
    auto e = (*weight)->explain(fx.searcher->segment_reader(0), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "Phrase Prefix Scorer");
    expect_close(e->value() * 2.0F, scored.at(d), "explain");
    ASSERT_TRUE(e->details());
    EXPECT_EQ(e->details()->front().value(), e->value());
  }
  EXPECT_FALSE((*weight)->explain(fx.searcher->segment_reader(0), 1));
  // One fixed term: BM25 of it with the hits, boosted, and 1.0 without scoring.
  const PhrasePrefixQuery single = make_prefix({{0, "a"}, {1, "c"}});
  expect_close(run(single, *fx.searcher, 0, true, 3.0F).at(5), expected_bm25(*fx.searcher, {"a"}, 2, 1, 3.0F), "single");
  EXPECT_EQ(run(single, *fx.searcher, 0, false, 3.0F).at(5), 1.0F);
  // Doc 1 holds a b but nothing beginning with c right after it.
  auto scorer = (*weight)->scorer(fx.searcher->segment_reader(0), 1.0F);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->seek_exact(1), SeekOutcome::not_found(2));

  // Sixty keys k00..k59 after "z": only the first fifty are expanded.
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) texts.push_back("z k" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  Fixture many({texts});
  std::set<DocId> got;
  for (const auto& [d, s] : run(make_prefix({{0, "z"}, {1, "k"}}), *many.searcher, 0, false)) got.insert(d);
  EXPECT_EQ(got.size(), 50U);
  EXPECT_EQ(*got.rbegin(), 49U);
  // Without fixed terms: a prefix search over the first fifty keys, each match scoring the boost.
  const Scored bare = run(make_prefix({{0, "k"}}), *many.searcher, 0, true, 2.5F);
  EXPECT_EQ(bare.size(), 50U);
  EXPECT_EQ(bare.begin()->second, 2.5F);

  EXPECT_EQ(make_prefix({{1, "b"}, {0, "a"}, {2, "c"}}).fmt(),
            "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + Term::from_field_text(kBody, "a").to_string() +
                "), (1, " + Term::from_field_text(kBody, "b").to_string() + ")], prefix: (2, " +
                Term::from_field_text(kBody, "c").to_string() + "), max_expansions: 50 }");
  auto plain = PhrasePrefixQuery(phrase({{0, "a"}, {1, "c"}}, Field(1))).weight(ScoringMode::disabled(fx.searcher->schema()));
  EXPECT_FALSE(plain);
}

// Position bytes are untrusted: a positions field whose terms carry no position data gives an I/O
// error from the phrase and phrase-prefix scorers and from explain, never a crash or a wrong match.
TEST(PhraseQuery, MissingPositionDataIsAnError) {
  using namespace quarrix::testing;
  Index index = ram_index();
  TestSegment spec;
  spec.max_doc = 4;
  TestTermField field{kPhrase, RecordOption::WithFreqsAndPositions, {}, 8};
  field.terms["a"] = {0, 1, 2};
  field.terms["b"] = {0, 1, 3};
  spec.fields.push_back(field);
  commit_segments(index, {write_test_segment(index, spec)}, 1);
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual, {}}.try_build();
  ASSERT_TRUE(reader);
  const Searcher searcher = reader->searcher();
  const SearcherStatistics stats(searcher);
  auto pq = PhraseQuery::create(phrase({{0, "a"}, {1, "b"}}, Field(kPhrase)));
  ASSERT_TRUE(pq);
  const PhrasePrefixQuery ppq(phrase({{0, "a"}, {1, "b"}}, Field(kPhrase)));
  for (const Query* q : std::initializer_list<const Query*>{&*pq, &ppq}) {
    auto weight = q->weight(ScoringMode::enabled(searcher, stats));
    ASSERT_TRUE(weight);
    auto scorer = (*weight)->scorer(searcher.segment_reader(0), 1.0F);
    ASSERT_FALSE(scorer) << q->fmt();
    EXPECT_EQ(scorer.error().kind(), QuarrixErrorKind::IoError);
    auto e = q->explain(searcher, DocAddress{0, 0});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), QuarrixErrorKind::IoError);
  }
}

}  // namespace
}  // namespace quarrix
