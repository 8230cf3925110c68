// Term-set queries over random segments written by our segment writer: matches against a scan of the
// texts over one and two fields, boosts, explanations, texts and the refusals.
#include "quarrix/src/query/term_set_query.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

constexpr Field kTitle{0};
constexpr Field kBody{1};
constexpr Field kHidden{2};

// The position in `words` doubles as the address: `words[seg][d]` describes document d of segment
// seg, so a test can turn an index straight into a segment ordinal and a DocId.
struct Fixture {
  // Per segment, per document, the words of title and body.
  std::vector<std::vector<std::pair<std::set<std::string>, std::set<std::string>>>> words;
  // Empty until `build` has written both segments.
  std::optional<Searcher> searcher;
};

Fixture build(std::uint32_t seed) {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::Basic, true, "ws"};
  // The order of the `add_field` calls gives the field numbers. Title, body and hidden must stay
  // 0, 1 and 2, since the constants above and the document literals below rely on them.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  TextOptions stored_only;
  stored_only.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("hidden", stored_only)));
  testing::TestIndex index(std::move(b).build());
  std::mt19937 rng(seed);
  Fixture fx;
  for (int seg = 0; seg < 2; ++seg) {
    std::vector<testing::TestDoc> docs;
    auto& words = fx.words.emplace_back();
    for (int d = 0; d < 300; ++d) {
      std::string title;
      std::string body;
      std::set<std::string> tw;
      std::set<std::string> bw;
      // Between 1 and 4 words. `n` is drawn once in the loop header, so the bound doesn't change
      // while the body draws further numbers. A repeated word stays twice in the text but once in
      // the set, which is enough for a match test.
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
        const std::string w = "t" + std::to_string(rng() % 50);
        title += w + " ";
        tw.insert(w);
      }
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
        const std::string w = "b" + std::to_string(rng() % 80);
        body += w + " ";
        bw.insert(w);
      }
      // The bare 0 and 1 are the numbers of title and body. Hidden gets no value.
      docs.push_back({{0, title}, {1, body}});
      words.emplace_back(std::move(tw), std::move(bw));
    }
    index.add_segment(docs);
  }
  // The searcher is moved out of its temporary pointer because `index` is destroyed on return,
  // while the fixture goes on being searched.
  fx.searcher = std::move(*index.searcher());
  return fx;
}

// Gathers each match of one segment with its score. The boost goes directly to the scorer, so no
// wrapping query is needed to test it.
std::map<DocId, Score> run(const Query& q, const Searcher& searcher, std::uint32_t seg, Score boost) {
  const SearcherStatistics stats(searcher);
  auto weight = q.weight(ScoringMode::enabled(searcher, stats));
  EXPECT_TRUE(weight);
  auto scorer = (*weight)->scorer(searcher.segment_reader(seg), boost);
  EXPECT_TRUE(scorer);
  std::map<DocId, Score> out;
  // A new scorer already stands on its first match, so `doc()` is read before the first
  // `advance()`. A scorer without matches starts at TERMINATED_DOC and leaves the map empty.
  for (DocId d = (*scorer)->doc(); d != TERMINATED_DOC; d = (*scorer)->advance()) out[d] = (*scorer)->score();
  return out;
}

TEST(TermSetQuery, AgainstBruteForceOverOneAndTwoFields) {
  const Fixture fx = build(3);
  std::mt19937 rng(9);
  for (int round = 0; round < 30; ++round) {
    std::vector<Term> terms;
    std::set<std::string> title_set;
    std::set<std::string> body_set;
    // Odd rounds add body terms, so the one-field and two-field cases get 15 rounds each.
    const bool two_fields = round % 2 == 1;
    // From 0 to 7 terms. In an even round a draw of 0 leaves the query without terms, and the
    // expected set is then empty too.
    for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) {
      // Values past the vocabulary are absent from every segment; repeats are allowed.
      const std::string w = "t" + std::to_string(rng() % 60);
      terms.push_back(Term::from_field_text(kTitle, w));
      title_set.insert(w);
    }
    if (two_fields) {
      // At least one body term, so that an odd round does bring in the second field.
      for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
        // The corpus has only b0 to b79, so b80 to b89 can't match.
        const std::string w = "b" + std::to_string(rng() % 90);
        terms.push_back(Term::from_field_text(kBody, w));
        body_set.insert(w);
      }
    }
    const TermSetQuery q(terms);
    const Score boost = 2.0F;
    std::uint64_t total = 0;
    for (std::uint32_t seg = 0; seg < 2; ++seg) {
      std::set<DocId> want;
      for (std::size_t d = 0; d < fx.words[seg].size(); ++d) {
        const auto& [tw, bw] = fx.words[seg][d];
        bool hit = false;
        // One listed word in either field is enough: terms are joined by OR, within a field and
        // across fields.
        for (const auto& w : title_set) hit = hit || tw.count(w);
        for (const auto& w : body_set) hit = hit || bw.count(w);
        if (hit) want.insert(static_cast<DocId>(d));
      }
      total += want.size();
      const auto got = run(q, *fx.searcher, seg, boost);
      std::set<DocId> got_docs;
      for (const auto& [d, s] : got) {
        got_docs.insert(d);
        // The boost is honoured whatever the number of fields.
        EXPECT_EQ(s, boost);
      }
      EXPECT_EQ(got_docs, want) << q.fmt();
      if (!want.empty()) {
        const SearcherStatistics stats(*fx.searcher);
        auto weight = q.weight(ScoringMode::enabled(*fx.searcher, stats));
        // `explain` takes no boost, so it reports 1.0 where the scorer above gave 2.0. The
        // smallest expected document is used, hence the guard against an empty set.
        auto e = (*weight)->explain(fx.searcher->segment_reader(seg), *want.begin());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->description(), "BooleanQuery with no scoring");
        EXPECT_EQ(e->value(), 1.0F);
      }
    }
    // No document is deleted in this corpus, so the count over the searcher must equal the sum of
    // both segments' matches.
    auto count = q.count(*fx.searcher);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, total);
  }
}

TEST(TermSetQuery, ConstructionTextsAndRefusals) {
  const Term a = Term::from_field_text(kTitle, "a");
  const Term b = Term::from_field_text(kTitle, "b");
  // Repeats and order are chosen on purpose: b, a, b, a must shrink to two terms under field 0,
  // and the text below lists a before b.
  const TermSetQuery q({b, a, b, a});
  ASSERT_EQ(q.terms_map().size(), 1U);
  EXPECT_EQ(q.terms_map().at(0).size(), 2U);
  EXPECT_EQ(q.fmt(), "TermSetQuery { terms_map: {Field(0): [" + a.to_string() + ", " + b.to_string() + "]} }");
  int visited = 0;
  // Each distinct term is visited once, so four inputs give two visits.
  q.query_terms([&](const Term&, bool positions) {
    EXPECT_FALSE(positions);
    ++visited;
  });
  EXPECT_EQ(visited, 2);

  const Fixture fx = build(5);
  const TermSetQuery empty({});
  EXPECT_EQ(empty.fmt(), "TermSetQuery { terms_map: {} }");
  EXPECT_EQ(*empty.count(*fx.searcher), 0U);

  // Construction accepts the field; the refusal comes from `weight`. Disabled scoring needs just
  // the schema, so no searcher takes part.
  auto hidden = TermSetQuery({Term::from_field_text(kHidden, "x")}).weight(ScoringMode::disabled(fx.searcher->schema()));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(), QuarrixError::schema_error("Field \"hidden\" is not indexed.").text());

  // Equal value bytes under different type codes repeat a key of the set.
  auto clash = TermSetQuery({Term::from_field_text(kTitle, std::string(8, '\0')), Term::from_field_u64(kTitle, 0)})
                   .weight(ScoringMode::disabled(fx.searcher->schema()));
  ASSERT_FALSE(clash);
  // Here too the constructor takes both terms, and the repeated key surfaces as an error when the
  // weight is built.
  EXPECT_EQ(clash.error().kind(), QuarrixErrorKind::IoError);
}

TEST(TermSetQuery, EmptyValueMatchesTheEmptyKey) {
  auto automaton = build_term_set_automaton({Term::from_field_text(kTitle, ""), Term::from_field_text(kTitle, "ab")});
  ASSERT_TRUE(automaton);
  const auto& a = **automaton;
  // Feeds a key to the automaton byte by byte and asks whether the state reached is accepting. The
  // cast keeps bytes above 127 from turning negative where `char` is signed.
  const auto walk = [&](std::string_view key) {
    auto s = a.initial_state();
    for (char c : key) s = a.next_state(s, static_cast<std::uint8_t>(c));
    return a.accepts(s);
  };
  // The empty key takes no step, so this asks whether the initial state itself accepts.
  EXPECT_TRUE(walk(""));
  EXPECT_TRUE(walk("ab"));
  // A proper prefix of a key must not match, nor, on the next line, a key with an extra byte.
  EXPECT_FALSE(walk("a"));
  EXPECT_FALSE(walk("abc"));
  // No key starts with x, so the state after it must report that no continuation can match.
  EXPECT_FALSE(a.may_accept(a.next_state(a.initial_state(), 'x')));
}

}  // namespace
}  // namespace quarrix
