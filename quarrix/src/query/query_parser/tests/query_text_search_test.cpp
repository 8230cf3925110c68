// Query texts parsed and run over segments written by the segment writer, counted against the same
// predicate evaluated over the documents: the parser's terms must be the indexer's terms.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

using testing::TestDoc;
using testing::TestObject;

// The values 0 to 4 follow the order of the add_field calls in schema(). Documents and
// Field(kTitle) use them as field ids, so a new field must take the same place in both lists.
enum : std::uint32_t { kTitle, kCount, kDelta, kFlag, kAttrs };

// The model side of a document: the predicates read these values while the index gets the same
// ones through a TestDoc. The words are held in lower case even where the indexed title is not.
struct Doc {
  std::vector<std::string> words;
  std::uint64_t count;
  std::int64_t delta;
  bool flag;
  std::string color;
  std::int64_t size;
  // Exact comparison against the lowercased words, so predicates must pass lower case:
  // has("forest"), whatever case the query text uses.
  bool has(const std::string& w) const { return std::find(words.begin(), words.end(), w) != words.end(); }
};

// Built afresh on each call, so the index and the parser get separate but equal schemas and the
// field ids agree. The title is indexed with positions because the phrase queries need them.
Schema schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  const NumericOptions num{.indexed = true, .fast = true};
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("count", num)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("delta", NumericOptions{.indexed = true})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bool("flag", num)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));
  return std::move(b).build();
}

TEST(QueryTextSearch, CountsMatchThePredicates) {
  const std::vector<std::string> vocab = {"wolf", "Forest", "river", "stone", "night"};
  const std::vector<std::string> colors = {"red", "blue", "green"};
  // A fixed seed with plain modulo draws gives the same documents on each run, since the standard
  // fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(7);
  std::vector<Doc> docs;
  testing::TestIndex index(schema());
  for (int seg = 0; seg < 3; ++seg) {
    std::vector<TestDoc> batch;
    for (int i = 0; i < 150; ++i) {
      Doc d;
      std::string title;
      // One to four words, drawn with repeats, so a title can hold the same word twice and still
      // counts as one document.
      for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w) {
        d.words.push_back(vocab[rng() % vocab.size()]);
        title += (w ? " " : "") + d.words.back();
      }
      // Runs after the title is assembled, so the index receives "Forest" while the model keeps
      // "forest". The query FOREST then matches only if the tokenizer folds case on both the
      // indexing and the query side.
      for (auto& w : d.words) std::transform(w.begin(), w.end(), w.begin(), ::tolower);
      d.count = rng() % 10;
      // The cast comes before the subtraction: 0 to 10 becomes -5 to 5 in signed arithmetic, where
      // an unsigned 3 - 5 would wrap.
      d.delta = static_cast<std::int64_t>(rng() % 11) - 5;
      d.flag = rng() % 2 == 0;
      d.color = colors[rng() % colors.size()];
      d.size = static_cast<std::int64_t>(rng() % 6);
      batch.push_back(TestDoc{{kTitle, title},
                              {kCount, d.count},
                              {kDelta, d.delta},
                              {kFlag, d.flag},
                              {kAttrs, TestObject{{{"color", d.color}, {"size", d.size}}}}});
      docs.push_back(std::move(d));
    }
    // Each batch becomes a segment of its own, so a count has to add up over three segments and
    // 450 documents.
    index.add_segment(batch);
  }
  auto searcher = index.searcher();
  const auto parser = QueryParser::for_index(schema(), TokenizerManager::with_default_tokenizers());

  // Each text is paired with its meaning written out by hand. Words without a field search the
  // title, and a blank between them means OR. Braces exclude their bounds, so count:{2 TO 6}
  // accepts 3, 4 and 5. In "stone OR -night" the negation is an alternative of its own, so a title
  // with neither word matches. The minus in delta:-3 is a sign, not an exclusion. title:[* TO *]
  // is expected to match nothing, although no title is empty.
  const std::vector<std::pair<std::string, std::function<bool(const Doc&)>>> cases = {
      {"wolf", [](const Doc& d) { return d.has("wolf"); }},
      {"FOREST river", [](const Doc& d) { return d.has("forest") || d.has("river"); }},
      {"title:wolf AND count:[1 TO 5]", [](const Doc& d) { return d.has("wolf") && d.count >= 1 && d.count <= 5; }},
      {"+stone -night", [](const Doc& d) { return d.has("stone") && !d.has("night"); }},
      {"count:3 OR count:7", [](const Doc& d) { return d.count == 3 || d.count == 7; }},
      {"count:{2 TO 6} AND NOT wolf", [](const Doc& d) { return d.count > 2 && d.count < 6 && !d.has("wolf"); }},
      {"stone OR -night", [](const Doc& d) { return d.has("stone") || !d.has("night"); }},
      {"wolf AND NOT (river OR night)", [](const Doc& d) { return d.has("wolf") && !d.has("river") && !d.has("night"); }},
      {"delta:-3 OR delta:[4 TO *]", [](const Doc& d) { return d.delta == -3 || d.delta >= 4; }},
      {"flag:true AND (wolf OR stone)", [](const Doc& d) { return d.flag && (d.has("wolf") || d.has("stone")); }},
      {"attrs.color:red AND attrs.size:2", [](const Doc& d) { return d.color == "red" && d.size == 2; }},
      {"*", [](const Doc&) { return true; }},
      {"title:[* TO *]", [](const Doc&) { return false; }},
  };
  for (const auto& [text, predicate] : cases) {
    auto query = parse_query(parser, text);
    // A fatal check, because the query is dereferenced next; it ends the whole test, while a wrong
    // count below only marks its case and lets the loop go on.
    ASSERT_TRUE(query.has_value()) << text << ": " << query.error().text();
    auto count = (*query)->count(*searcher);
    ASSERT_TRUE(count.has_value()) << text << ": " << count.error().text();
    const auto expected = static_cast<std::uint64_t>(std::count_if(docs.begin(), docs.end(), predicate));
    EXPECT_EQ(*count, expected) << text;
  }
}

// Edit distance with adjacent transpositions counting one when `transposition` is set (restricted
// form, as the Levenshtein automata count it).
std::size_t edit_distance(const std::string& a, const std::string& b, bool transposition) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, so the
  // answer ends up in the last cell. Row 0 and column 0 compare with the empty string and cost one
  // edit per character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Looks two cells back for a swapped pair. "owrd" against "word" costs 1 this way, but 2
      // without it, as two substitutions. i and j must exceed 1 or the indexes would run below
      // zero.
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool within(const std::string& word, const std::string& query, std::size_t distance, bool transposition, bool prefix) {
  if (!prefix) return edit_distance(word, query, transposition) <= distance;
  // In prefix form the word matches when some beginning of it is close enough. For "wol" at
  // distance 1, "world" passes through "wor", although the whole word is 2 edits away. k starts at
  // 0 so that the empty beginning is tried too.
  for (std::size_t k = 0; k <= word.size(); ++k)
    if (edit_distance(word.substr(0, k), query, transposition) <= distance) return true;
  return false;
}

// Phrase, phrase-prefix, term-set, fuzzy and regex texts: every document the query yields (with
// scoring on) is one the predicate accepts and none is missed, and count agrees.
TEST(QueryTextSearch, PhrasesSetsFuzzyAndRegexesMatchBruteForce) {
  // All lower case, so predicates can compare the words as they are. Many are near neighbours:
  // "owrd" is "word" with its first two letters swapped, and "river" and "rivet" differ in the
  // last letter only.
  const std::vector<std::string> vocab = {"wolf", "wolves", "word", "world", "wood", "river",
                                          "rivet", "stone", "store", "night", "owrd"};
  std::mt19937 rng(20);
  std::vector<std::vector<std::string>> docs;  // words of the title in order
  testing::TestIndex index(schema());
  for (int seg = 0; seg < 3; ++seg) {
    std::vector<TestDoc> batch;
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> words;
      std::string title;
      for (int w = 0, n = 1 + static_cast<int>(rng() % 6); w < n; ++w) {
        words.push_back(vocab[rng() % vocab.size()]);
        title += (w ? " " : "") + words.back();
      }
      // Only the title matters here, so count is a constant and the other fields are left out.
      batch.push_back(TestDoc{{kTitle, title}, {kCount, std::uint64_t{0}}});
      docs.push_back(std::move(words));
    }
    index.add_segment(batch);
  }
  auto searcher = index.searcher();
  SearcherStatistics stats(*searcher);

  using Words = std::vector<std::string>;
  // Some occurrence of `a` and of `b` whose implied phrase starts lie at most `slop` apart.
  auto near = [](const Words& w, const std::string& a, const std::string& b, std::size_t slop) {
    // i + 1 is where b would stand right after a, and the slop bounds how far b is from there in
    // either direction. "wolf stone river" is off by 1. "river wolf" is off by 2, so it matches at
    // slop 3 but not at 1. The casts to long keep the difference from wrapping when b comes first.
    for (std::size_t i = 0; i < w.size(); ++i)
      for (std::size_t j = 0; j < w.size(); ++j)
        if (w[i] == a && w[j] == b && static_cast<std::size_t>(std::abs(static_cast<long>(i + 1) - static_cast<long>(j))) <= slop)
          return true;
    return false;
  };
  auto any_word = [](const Words& w, const std::function<bool(const std::string&)>& p) {
    return std::any_of(w.begin(), w.end(), p);
  };
  // regex_match has to cover the whole word, as the query has to cover the whole term: /w/ accepts
  // nothing in this vocabulary, though many words contain a w. The compiled regex is moved into
  // the returned predicate, which outlives this call.
  auto regex_case = [&](const char* pattern) {
    return [&, re = std::regex(pattern)](const Words& w) {
      return any_word(w, [&](const std::string& x) { return std::regex_match(x, re); });
    };
  };
  // The parameters are captured by copy because the predicate runs after this call has returned;
  // any_word can stay a reference, as it lives as long as the test.
  auto fuzzy_case = [&](std::string q, std::size_t d, bool t, bool p) {
    return [&, q, d, t, p](const Words& w) { return any_word(w, [&](const std::string& x) { return within(x, q, d, t, p); }); };
  };
  // When fuzzy is set it is applied to the title before parsing, so the same text "word" can be
  // run under different settings. FuzzySetting takes prefix, distance, transposition, whereas
  // fuzzy_case takes distance, transposition, prefix; the two must be kept in step by hand.
  struct Case {
    std::string text;
    std::function<bool(const Words&)> predicate;
    std::optional<FuzzySetting> fuzzy;  // on title
  };
  // Several rows differ in one respect only. "word" at distance 1 finds "owrd" with transposition
  // and misses it without. st[a-o]+e accepts "stone" but not "store", as r lies outside the range.
  // "rive" at distance 0 can match only as a prefix, of "river" and "rivet".
  const std::vector<Case> cases = {
      {"\"wolf river\"", [&](const Words& w) { return near(w, "wolf", "river", 0); }, {}},
      {"\"wolf river\"~1", [&](const Words& w) { return near(w, "wolf", "river", 1); }, {}},
      {"\"wolf river\"~3", [&](const Words& w) { return near(w, "wolf", "river", 3); }, {}},
      {"\"stone wolf river\"",
       [&](const Words& w) {
         // Written as i + 2 < size, since size - 2 would wrap around for a title of one word.
         for (std::size_t i = 0; i + 2 < w.size(); ++i)
           if (w[i] == "stone" && w[i + 1] == "wolf" && w[i + 2] == "river") return true;
         return false;
       },
       {}},
      // The prefix form ignores the slop.
      {"\"wolf wo\"*",
       [&](const Words& w) {
         // rfind with position 0 can match only at the start, which makes it a starts-with test.
         for (std::size_t i = 0; i + 1 < w.size(); ++i)
           if (w[i] == "wolf" && w[i + 1].rfind("wo", 0) == 0) return true;
         return false;
       },
       {}},
      {"title: IN [stone night nosuch]", [&](const Words& w) { return any_word(w, [](const std::string& x) { return x == "stone" || x == "night"; }); }, {}},
      {"title: IN []", [](const Words&) { return false; }, {}},
      {"title:/wo.*d/", regex_case("wo.*d"), {}},
      {"title:/ri(ver|vet)|st[a-o]+e/", regex_case("ri(ver|vet)|st[a-o]+e"), {}},
      {"title:/w/", regex_case("w"), {}},
      {"word", fuzzy_case("word", 1, true, false), FuzzySetting{false, 1, true}},
      {"word", fuzzy_case("word", 1, false, false), FuzzySetting{false, 1, false}},
      {"wrod", fuzzy_case("wrod", 2, true, false), FuzzySetting{false, 2, true}},
      {"rive", fuzzy_case("rive", 0, true, true), FuzzySetting{true, 0, true}},
      {"wol", fuzzy_case("wol", 1, true, true), FuzzySetting{true, 1, true}},
  };
  for (const auto& c : cases) {
    // A new parser for each case keeps one row's fuzzy setting from reaching the next.
    auto parser = QueryParser::for_index(schema(), TokenizerManager::with_default_tokenizers());
    parser.allow_regexes();
    if (c.fuzzy) parser.set_field_fuzzy(Field(kTitle), *c.fuzzy);
    auto query = parse_query(parser, c.text);
    ASSERT_TRUE(query.has_value()) << c.text << ": " << query.error().text();
    auto weight = (*query)->weight(ScoringMode::enabled(*searcher, stats));
    ASSERT_TRUE(weight.has_value()) << c.text << ": " << weight.error().text();
    std::set<std::size_t> got;
    for (std::uint32_t seg = 0; seg < 3; ++seg) {
      ASSERT_TRUE((*weight)->for_each(searcher->segment_reader(seg), [&](DocId d, Score s) {
        EXPECT_GT(s, 0.0F) << c.text;
        // Document ids start again in each segment, so this rebuilds the index into docs: document
        // 5 of segment 2 is 405. The 200 must equal the batch size used above.
        got.insert(seg * 200 + d);
      }));
    }
    std::set<std::size_t> want;
    for (std::size_t i = 0; i < docs.size(); ++i)
      if (c.predicate(docs[i])) want.insert(i);
    EXPECT_EQ(got, want) << c.text << " as " << (*query)->fmt();
    // The count is asked of the query itself rather than taken from the scoring weight, so both
    // routes are held to the same answer.
    auto count = (*query)->count(*searcher);
    ASSERT_TRUE(count.has_value()) << c.text;
    EXPECT_EQ(*count, want.size()) << c.text;
  }
}

// The automaton kinds score every match alike: the boost the text gives.
TEST(QueryTextSearch, AutomatonKindsScoreTheirBoost) {
  // A single segment, so the ids reported are simply the positions 0, 1 and 2 in this list.
  testing::TestIndex index(schema());
  index.add_segment({TestDoc{{kTitle, std::string("wolf river")}}, TestDoc{{kTitle, std::string("stone")}},
                     TestDoc{{kTitle, std::string("word")}}});
  auto searcher = index.searcher();
  SearcherStatistics stats(*searcher);
  auto parser = QueryParser::for_index(schema(), TokenizerManager::with_default_tokenizers());
  parser.allow_regexes();
  // Copied after regexes were allowed and before the fuzzy setting, so the original keeps matching
  // words exactly.
  auto fuzzy = parser;
  fuzzy.set_field_fuzzy(Field(kTitle), FuzzySetting{false, 1, true});
  // "wird" reaches "word" by one substitution. The boosts 2, 3 and 1.5 are exact in a float, which
  // lets the scores be compared for equality.
  const std::vector<std::tuple<const QueryParser*, std::string, std::vector<DocId>, Score>> cases = {
      {&parser, "(title:/w.*/)^2", {0, 2}, 2.0F},
      {&parser, "(title: IN [stone river])^3", {0, 1}, 3.0F},
      {&fuzzy, "wird^1.5", {2}, 1.5F},
  };
  for (const auto& [p, text, docs, boost] : cases) {
    auto query = parse_query(*p, text);
    ASSERT_TRUE(query.has_value()) << text << ": " << query.error().text();
    auto weight = (*query)->weight(ScoringMode::enabled(*searcher, stats));
    ASSERT_TRUE(weight.has_value()) << text;
    std::vector<DocId> got;
    ASSERT_TRUE((*weight)->for_each(searcher->segment_reader(0), [&, boost = boost](DocId d, Score s) {
      got.push_back(d);
      EXPECT_EQ(s, boost) << text;
    }));
    // Comparing vectors also checks that documents arrive in ascending order and once each.
    EXPECT_EQ(got, docs) << text;
  }
}

TEST(QueryTextSearch, RefusedTextsOfTheNewKinds) {
  auto parser = QueryParser::for_index(schema(), TokenizerManager::with_default_tokenizers());
  // The index's own parser refuses regexes until they are allowed.
  EXPECT_EQ(parse_query(parser, "title:/wo.*/").error().text(), "Unsupported query: Regex queries are not allowed.");
  parser.allow_regexes();
  // Each expectation is only the beginning of the message; the regex rows stop where the details
  // of the particular error follow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"title:/(/", "Unsupported query: Invalid regex: "},
      {"title:/\\bwolf/", "Unsupported query: Invalid regex: "},
      {"\"wolf river\"~256", "Unsupported query: Phrase slop 256 is above the largest supported slop, 255."},
      {"\"wolf\"*", "The phrase '\"wolf\"' does not produce at least two terms using the tokenizer '\"default\"'"},
  };
  for (const auto& [text, prefix] : cases) {
    auto q = parse_query(parser, text);
    ASSERT_FALSE(q.has_value()) << text;
    EXPECT_EQ(q.error().text().substr(0, prefix.size()), prefix) << text << ": " << q.error().text();
  }
  // The other side of the limit: 256 is refused above and 255 still parses.
  EXPECT_TRUE(parse_query(parser, "\"wolf river\"~255").has_value());
}

}  // namespace
}  // namespace quarrix
