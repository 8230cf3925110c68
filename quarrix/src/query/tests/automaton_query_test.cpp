// Fuzzy-term and regular-expression queries over real segments: matches against brute force (edit
// distance, RE2) on random dictionaries with multi-block postings and deletions; JSON paths, refusals,
// explanations and shared automata.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <set>

#include "platform/automata/utf8_decode.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/query/automaton_weight.hpp"
#include "quarrix/src/query/boost_query.hpp"
#include "quarrix/src/query/fuzzy_term_query.hpp"
#include "quarrix/src/query/regex_query.hpp"

namespace quarrix::testing {
namespace {

using Postings = std::map<std::string, std::vector<DocId>>;

// Cell d[i][j] is the cost of turning the first i characters of a into the first j of b. Working
// on decoded characters makes replacing "é" one edit, although it takes two bytes in UTF-8.
int edit_distance(const std::u32string& a, const std::u32string& b, bool transposition) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of neighbours costs one edit in place of two, so "ab" to "ba" is 1. It builds on
      // the cell before both characters, so a swapped pair is not edited again: "ca" to "abc"
      // stays at 3.
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::u32string chars(std::string_view text) {
  std::u32string out;
  EXPECT_TRUE(plat::automata::decode_utf8(text, out));
  return out;
}

// In prefix mode the key matches if any of its prefixes, from the empty one to the whole key, is
// close enough; otherwise the loop runs once, on the whole key. Text "ab" at distance 0 thus
// matches "abcc" through its first two characters, and an empty text matches every key in prefix
// mode.
bool fuzzy_match(const std::string& key, const std::string& text, int distance, bool transposition, bool prefix) {
  const std::u32string k = chars(key), t = chars(text);
  for (size_t len = prefix ? 0 : k.size(); len <= k.size(); ++len)
    if (edit_distance(k.substr(0, len), t, transposition) <= distance) return true;
  return false;
}

// Throws on failure because gtest's fatal assertions can only be used in functions returning void.
IndexReader open_reader(const Index& index) {
  auto reader = IndexReaderBuilder::from_index(index).try_build();
  if (!reader) throw std::runtime_error(reader.error().text());
  return std::move(*reader);
}

TestSegment body_segment(Postings terms, std::uint32_t max_doc) {
  TestSegment s;
  s.max_doc = max_doc;
  s.fields.push_back(TestTermField{kBody, RecordOption::WithFreqs, std::move(terms), max_doc});
  s.fieldnorms[kBody] = std::vector<std::uint8_t>(max_doc, 1);
  return s;
}

// Walks from the scorer's current document, since a new scorer already stands on its first match,
// and requires the same constant score on each. The result is a set, so a document yielded twice
// would not show here.
std::set<DocId> scorer_docs(const QueryWeight& weight, const SegmentReader& reader, Score boost = 1.0F) {
  auto scorer = weight.scorer(reader, boost);
  EXPECT_TRUE(scorer) << scorer.error().text();
  std::set<DocId> out;
  for (DocId d = (*scorer)->doc(); d != TERMINATED_DOC; d = (*scorer)->advance()) {
    EXPECT_EQ((*scorer)->score(), boost);
    out.insert(d);
  }
  return out;
}

// Two segments of random multibyte words; some terms span several postings blocks, and the second
// segment has deletions.
class AutomatonQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed, together with plain remainders in place of library distributions, makes the
    // dictionaries the same on each run.
    std::mt19937_64 rng(108);
    static const char* const kLetters[] = {"a", "b", "c", "é", "日"};
    const std::uint32_t max_docs[] = {300, 200};
    for (std::uint32_t max_doc : max_docs) {
      Postings terms;
      // The loop counts distinct words: drawing a word again replaces its postings and does not
      // bring the segment closer to 120 terms.
      while (terms.size() < 120) {
        std::string word;
        for (size_t n = 1 + rng() % 5; n > 0; --n) word += kLetters[rng() % std::size(kLetters)];
        std::set<DocId> docs;
        // About one word in eight gets 150 to 249 documents, the others 1 to 6. The cap at max_doc
        // in the loop below is needed because the second segment has only 200 documents, and a
        // request for 249 distinct ones would never finish.
        const size_t count = rng() % 8 == 0 ? 150 + rng() % 100 : 1 + rng() % 6;
        while (docs.size() < std::min<size_t>(count, max_doc)) docs.insert(static_cast<DocId>(rng() % max_doc));
        terms[word] = {docs.begin(), docs.end()};
      }
      segments_.push_back(terms);
    }
    // 200 documents need (200 + 63) / 64 = 4 words, which start with every document alive.
    std::vector<std::uint64_t> alive_words((200 + 63) / 64, ~std::uint64_t{0});
    for (DocId d = 0; d < 200; d += 3) alive_words[d / 64] &= ~(std::uint64_t{1} << (d % 64));
    // 200 % 64 is 8, so the last word keeps its low 8 bits and no bit stands for a document past
    // 199.
    alive_words.back() &= (std::uint64_t{1} << (200 % 64)) - 1;
    // Alive documents insert the sentinel, which is erased afterwards, leaving 0, 3, ..., 198: 67
    // documents. This must follow the same rule as the alive words above, as the counts are
    // checked against it.
    for (DocId d = 0; d < 200; ++d) deleted_.insert(d % 3 == 0 ? d : TERMINATED_DOC);
    deleted_.erase(TERMINATED_DOC);

    const SegmentMeta a = write_test_segment(index_, body_segment(segments_[0], 300));
    TestSegment second = body_segment(segments_[1], 200);
    second.deletes = TestDeletes{static_cast<std::uint32_t>(deleted_.size()), 1, deletes_body(200, alive_words)};
    const SegmentMeta b = write_test_segment(index_, second);
    // The order matters: expect_matches pairs segment number s with segments_[s] and applies the
    // deletions to segment 1 only.
    commit_segments(index_, {a, b}, 1);
  }

  // Checks a query's weight segment by segment and its count against the terms `selects` accepts.
  // Returns the expected count.
  template <typename Select>
  std::uint64_t expect_matches(const Query& query, Select selects) {
    IndexReader reader = open_reader(index_);
    const Searcher searcher = reader.searcher();
    auto weight = query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
    EXPECT_TRUE(weight) << weight.error().text();
    std::uint64_t expected_count = 0;
    if (!weight) return expected_count;
    for (size_t s = 0; s < segments_.size(); ++s) {
      std::set<DocId> expected;
      for (const auto& [term, docs] : segments_[s])
        if (selects(term)) expected.insert(docs.begin(), docs.end());
      // The scorer also yields deleted documents, so it is compared with the full set; only the
      // count below leaves them out.
      EXPECT_EQ(scorer_docs(**weight, searcher.segment_reader(static_cast<std::uint32_t>(s))), expected)
          << query.fmt() << " segment " << s;
      // The union is a set, so a document holding several selected terms counts once. Deletions
      // apply to the second segment alone, where the same number may be alive in the first.
      for (DocId d : expected) expected_count += s == 1 && deleted_.count(d) ? 0 : 1;
    }
    auto count = query.count(searcher);
    EXPECT_TRUE(count) << count.error().text();
    EXPECT_EQ(count.value_or(0), expected_count) << query.fmt();
    return expected_count;
  }

  Index index_ = ram_index();
  std::vector<Postings> segments_;
  std::set<DocId> deleted_;  // of the second segment
};

TEST_F(AutomatonQueryTest, FuzzyMatchesBruteForce) {
  std::vector<std::string> texts = {"ab", "日é", "abcé", "", "cab"};
  // Adds the 51st word of each segment in key order, so some query texts are sure to be present in
  // the dictionary. The maps hold at least 120 words, so the step stays in range.
  for (const auto& segment : segments_) texts.push_back(std::next(segment.begin(), 50)->first);
  std::set<std::uint64_t> counts;
  for (const auto& text : texts) {
    for (std::uint8_t distance = 0; distance <= 2; ++distance) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          FuzzyTermQuery query(Term::from_field_text(Field(kBody), text), distance, transposition, prefix);
          counts.insert(expect_matches(query, [&](const std::string& key) {
            return fuzzy_match(key, text, distance, transposition, prefix);
          }));
        }
      }
    }
  }
  // The loops run 7 texts x 3 distances x 4 flag pairs = 84 queries. Without this check they could
  // all agree while matching nearly the same documents.
  EXPECT_GT(counts.size(), 20u);  // the cases select many different sets
}

TEST_F(AutomatonQueryTest, RegexMatchesRe2) {
  // The alphabet has multibyte letters, so ".{3}" tells characters from bytes. It has no "x",
  // which makes that pattern the only one expected to count zero.
  const char* const patterns[] = {"a.*", "[ab]+", "日.?é", "(?:ab|é)*c", ".{3}", "[^a]*", "x", "(?i)AB.*"};
  for (const char* pattern : patterns) {
    auto query = RegexQuery::from_pattern(pattern, Field(kBody));
    ASSERT_TRUE(query) << pattern;
    RE2 re2(pattern);
    // FullMatch is the right reference because a term has to match the pattern from end to end,
    // not just contain a match.
    const auto count = expect_matches(*query, [&](const std::string& key) { return RE2::FullMatch(key, re2); });
    EXPECT_EQ(count == 0, std::string_view(pattern) == "x") << pattern;
  }
}

TEST_F(AutomatonQueryTest, ExplainAndBoost) {
  IndexReader reader = open_reader(index_);
  const Searcher searcher = reader.searcher();
  const SegmentReader& segment = searcher.segment_reader(0);
  auto query = RegexQuery::from_pattern(".*", Field(kBody));
  ASSERT_TRUE(query);
  auto weight = query->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  ASSERT_TRUE(weight);
  // A zero boost must not drop documents: the set is still full and is reused below as the
  // expected one.
  std::set<DocId> all = scorer_docs(**weight, segment, 0.0F);  // boost 0: every score 0
  ASSERT_FALSE(all.empty());
  auto explanation = (*weight)->explain(segment, *all.begin());
  ASSERT_TRUE(explanation);
  EXPECT_EQ(explanation->description(), "AutomatonScorer");
  EXPECT_EQ(explanation->value(), 1.0F);
  EXPECT_FALSE(explanation->details().has_value());

  auto none = RegexQuery::from_pattern("zzz", Field(kBody));
  auto none_weight = none->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  auto none_scorer = (*none_weight)->scorer(segment, 1.0F);
  EXPECT_EQ((*none_scorer)->doc(), TERMINATED_DOC);
  EXPECT_EQ(*(*none_weight)->count(segment), 0U);
  // The segment holds 300 documents, so 299 is the last one and 300 the first past the end.
  // Existing and impossible numbers get the same refusal, since the query matches none of them.
  for (DocId doc : {DocId{0}, DocId{299}, DocId{300}, DocId{1000000}, TERMINATED_DOC}) {
    auto missing = (*none_weight)->explain(segment, doc);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Document does not exist");
  }

  // The loops see the score 1.0 whatever the boost; only the scorer carries it.
  std::vector<Score> scores;
  ASSERT_TRUE((*weight)->for_each(segment, [&](DocId, Score s) { scores.push_back(s); }));
  // Segment 0 has no deletions, so the walk and the scorer must see equally many documents.
  EXPECT_EQ(scores.size(), all.size());
  EXPECT_TRUE(std::all_of(scores.begin(), scores.end(), [](Score s) { return s == 1.0F; }));
}

TEST_F(AutomatonQueryTest, FuzzyRefusals) {
  IndexReader reader = open_reader(index_);
  const Searcher searcher = reader.searcher();
  Term json_u64 = Term::json_prefix(Field(kBody), "a", false);
  // The bytes after the path are a type code and then the value. Code 'u' marks an unsigned
  // number, which has no text to be fuzzy about.
  json_u64.append_bytes(std::vector<std::uint8_t>{'u', 0, 0, 0, 0, 0, 0, 0, 1});
  Term json_bad_utf8 = Term::json_prefix(Field(kBody), "a", false);
  // The type code says string, but 0xFF cannot occur in UTF-8, so this term gets past the type
  // check and fails at decoding.
  json_bad_utf8.append_bytes(std::vector<std::uint8_t>{'s', 0xFF});
  struct Case {
    FuzzyTermQuery query;
    std::string message;
  };
  // Distance 3 is the smallest one refused, and 200 shows that a large value is reported
  // unchanged. The other cases fail one after another along the path from a plain term to a JSON
  // string.
  const Case cases[] = {
      {FuzzyTermQuery(Term::from_field_text(Field(kBody), "abc"), 3, false),
       "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {FuzzyTermQuery(Term::from_field_text(Field(kBody), "abc"), 200, true),
       "Levenshtein distance of 200 is not allowed. Choose a value less than 3"},
      {FuzzyTermQuery(Term::from_field_u64(Field(kCount), 7), 1, false), "The fuzzy term query requires a string term."},
      {FuzzyTermQuery(json_u64, 1, false),
       "The fuzzy term query requires a string path type for a json term. Found U64"},
      {FuzzyTermQuery(json_bad_utf8, 1, false), "Failed to convert json term value bytes to utf8 string."},
  };
  // Each refusal has to come out of weight, count and explain with the same message, so a caller
  // sees it whichever way the query is run.
  for (const auto& c : cases) {
    auto weight = c.query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
    ASSERT_FALSE(weight) << c.query.fmt();
    EXPECT_EQ(weight.error().kind(), QuarrixErrorKind::InvalidArgument);
    EXPECT_EQ(weight.error().message(), c.message);
    auto count = c.query.count(searcher);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message(), c.message);
    auto explained = c.query.explain(searcher, DocAddress{0, 0});
    ASSERT_FALSE(explained);
    EXPECT_EQ(explained.error().message(), c.message);
  }
  // One builder per (distance, transposition), shared by every query.
  EXPECT_EQ(&levenshtein_builder(1, true), &levenshtein_builder(1, true));
  EXPECT_NE(&levenshtein_builder(1, true), &levenshtein_builder(1, false));
  EXPECT_EQ(FuzzyTermQuery(Term::from_field_text(Field(kBody), "a\"b"), 1, true).fmt(),
            "FuzzyTermQuery { term: " + Term::from_field_text(Field(kBody), "a\"b").to_string() +
                ", distance: 1, transposition_cost_one: true, prefix: false }");
}

TEST(AutomatonWeight, JsonTermsStayUnderTheirPath) {
  Index index = ram_index();
  // The length is given explicitly because a string built from the literal alone would stop at the
  // zero byte and be empty.
  const std::string end("\0", 1);
  // Keys of a JSON field: path, 0x00, type code, value.
  Postings terms = {
      {"a" + end + "sfoo", {0}},
      {"a" + end + "ufoo", {1}},       // another type code: one edit away from "s" + "foo"
      {"a" + end + "sfxx", {2}},
      {"a\x01" "b" + end + "sfoo", {3}},  // a deeper path
      {"b" + end + "sfoo", {4}},
  };
  commit_segments(index, {write_test_segment(index, body_segment(terms, 5))}, 1);
  IndexReader reader = open_reader(index);
  const Searcher searcher = reader.searcher();
  // Takes the weight straight from the query, with no scoring mode, and reads the matches of the
  // single segment.
  auto docs_of = [&](const Term& term, std::uint8_t distance) {
    auto weight = FuzzyTermQuery(term, distance, true).automaton_weight();
    EXPECT_TRUE(weight) << weight.error().text();
    return scorer_docs(**weight, searcher.segment_reader(0));
  };
  Term foo = Term::json_prefix(Field(kBody), "a", false);
  foo.append_bytes(std::vector<std::uint8_t>{'s', 'f', 'o', 'o'});
  EXPECT_EQ(docs_of(foo, 0), (std::set<DocId>{0}));
  // The type code is part of the fuzzy text, so "ufoo" is one edit from "sfoo" and "sfxx" is two.
  // Documents 3 and 4 stay out even at distance 2, although path "b" differs from "a" by one byte,
  // because the path must match exactly.
  EXPECT_EQ(docs_of(foo, 1), (std::set<DocId>{0, 1}));
  EXPECT_EQ(docs_of(foo, 2), (std::set<DocId>{0, 1, 2}));
  auto weight = FuzzyTermQuery(foo, 1, true).automaton_weight();
  // The path prefix includes its closing zero byte but not the type code, which is left to the
  // automaton.
  EXPECT_EQ((*weight)->json_path_bytes(), (std::vector<std::uint8_t>{'a', 0}));

  using Bytes = std::vector<std::uint8_t>;
  // The end of a prefix range is found by dropping trailing 0xFF bytes and adding one to the last
  // byte left: 61 FF FF becomes 62. When nothing is left, as with FF FF or an empty prefix, the
  // range has no upper end.
  EXPECT_EQ(prefix_end(Bytes{0x61, 0xFF, 0xFF}), Bytes{0x62});
  EXPECT_EQ(prefix_end(Bytes{0x61, 0x00}), (Bytes{0x61, 0x01}));
  EXPECT_EQ(prefix_end(Bytes{0xFF, 0xFF}), std::nullopt);
  EXPECT_EQ(prefix_end(Bytes{}), std::nullopt);
}

TEST(AutomatonWeight, PostingsBeyondTheSegmentAreAnError) {
  Index index = ram_index();
  // A damaged segment: a term lists a document past max_doc.
  commit_segments(index, {write_test_segment(index, body_segment({{"ok", {0}}, {"zz", {1, 9}}}, 5))}, 1);
  IndexReader reader = open_reader(index);
  const Searcher searcher = reader.searcher();
  auto query = RegexQuery::from_pattern("z.", Field(kBody));
  auto weight = query->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  auto scorer = (*weight)->scorer(searcher.segment_reader(0), 1.0F);
  // "z." selects "zz", whose document 9 does not fit a segment of 5, so the scorer returns an
  // error in place of a partial result.
  ASSERT_FALSE(scorer);
  EXPECT_EQ(scorer.error().kind(), QuarrixErrorKind::IoError);
  EXPECT_FALSE(query->count(searcher));
  // "o." reads only the postings of "ok", so the damaged term does not affect it.
  EXPECT_EQ(*RegexQuery::from_pattern("o.", Field(kBody))->count(searcher), 1U);
}

TEST(RegexQuery, CopiesShareTheAutomatonAndRefusalsArePrefixed) {
  auto compiled = RegexQuery::from_pattern("ab.*", Field(3));
  ASSERT_TRUE(compiled);
  auto query = std::make_unique<RegexQuery>(std::move(*compiled));
  auto copy = query->clone_query();
  // Cloning copies the pointer and not the automaton, so the original and the copy are its two
  // owners.
  EXPECT_EQ(query->regex().use_count(), 2);
  const auto* regex = query->regex().get();
  // The original goes first, to show that the copy alone keeps the automaton alive. The raw
  // pointer taken above stays valid for the same reason and is read again below.
  query.reset();
  auto* shared = query_as<RegexQuery>(*copy);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->regex().get(), regex);
  EXPECT_TRUE(shared->regex()->is_match("abc"));
  EXPECT_EQ(copy->fmt(), "RegexQuery { regex: Regex { pattern: \"ab.*\", states: " +
                            std::to_string(regex->num_states()) + " }, field: Field(3) }");

  // Each pattern is refused when the query is built, so no weight or index is needed to see the
  // error.
  for (const char* pattern : {"\\bword", "a+?", "(", "[a-z]{1000}"}) {
    auto refused = RegexQuery::from_pattern(pattern, Field(0));
    ASSERT_FALSE(refused) << pattern;
    EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::InvalidArgument);
    EXPECT_TRUE(refused.error().message().starts_with("RegexQueryError: ")) << refused.error().message();
  }
  EXPECT_EQ(RegexQuery::from_pattern("^a", Field(0)).error().message(),
            "RegexQueryError: Empty match operators are not allowed (hopefully temporary).");
}

}  // namespace
}  // namespace quarrix::testing
