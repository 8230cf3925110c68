/*
 * Checks how logical trees become executable queries. The first test compares the printed form of
 * whole query trees, the second casts the result to its concrete query type and reads its parts,
 * and the last runs query text through the parser and the conversion together. In the first two
 * the trees are built by hand, so shapes such as a phrase with too large a slop can be tried
 * without the parser refusing them first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"

#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/fuzzy_term_query.hpp"
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_query.hpp"
#include "quarrix/src/query/phrase_query/phrase_query.hpp"
#include "quarrix/src/query/regex_query.hpp"
#include "quarrix/src/query/term_set_query.hpp"

namespace quarrix {
namespace {

constexpr auto S = Occurrence::Should;
constexpr auto M = Occurrence::Must;
constexpr auto N = Occurrence::MustNot;

LogicalAst word(const char* w) { return LogicalAst::leaf(TermLiteral{Term::from_field_text(Field(0), w)}); }

LogicalAst list(std::vector<std::pair<Occurrence, LogicalAst>> items) {
  std::vector<LogicalClause> clauses;
  for (auto& [o, t] : items) clauses.emplace_back(o, std::move(t));
  return LogicalAst::clause(std::move(clauses));
}

std::string term_query(const char* w) { return "TermQuery(" + Term::from_field_text(Field(0), w).to_string() + ")"; }

// Gives one string for both outcomes, with errors marked by a leading ERR, so a case can compare
// either with a plain string equality.
std::string converted(LogicalAst ast, const FuzzySettings& fuzzy = {}) {
  auto q = convert_logical_ast_to_query(fuzzy, std::move(ast));
  if (!q) return "ERR " + q.error().text();
  return (*q)->fmt();
}

TEST(LogicalQueryConversion, TreesToQueries) {
  EXPECT_EQ(converted(LogicalAst::empty()), "EmptyQuery");
  // Trimming works from the inside out: the Must list holds only an empty list, so it goes too,
  // and then the root has nothing left.
  EXPECT_EQ(converted(list({{S, LogicalAst::empty()}, {M, list({{N, LogicalAst::empty()}})}})), "EmptyQuery");
  // A list left with a single clause is still a BooleanQuery; it is not replaced by that clause.
  EXPECT_EQ(converted(list({{S, LogicalAst::empty()}, {M, word("a")}})),
            "BooleanQuery { subqueries: [(Must, " + term_query("a") + ")], minimum_number_should_match: 0 }");
  // With nothing but Should clauses at least one has to match, hence the minimum of 1. Adding a
  // Must or a MustNot clause gives 0, as the cases around this one show.
  EXPECT_EQ(converted(list({{S, word("a")}, {S, word("b")}})),
            "BooleanQuery { subqueries: [(Should, " + term_query("a") + "), (Should, " + term_query("b") +
                ")], minimum_number_should_match: 1 }");
  EXPECT_EQ(converted(list({{S, word("a")}, {N, word("b")}})),
            "BooleanQuery { subqueries: [(Should, " + term_query("a") + "), (MustNot, " + term_query("b") +
                ")], minimum_number_should_match: 0 }");
  // Exclusions alone keep every other document.
  EXPECT_EQ(converted(list({{M, word("a")}, {M, list({{N, word("b")}})}})),
            "BooleanQuery { subqueries: [(Must, " + term_query("a") + "), (Must, BooleanQuery { subqueries: [(MustNot, " +
                term_query("b") + "), (Should, AllQuery)], minimum_number_should_match: 0 })], minimum_number_should_match: 0 }");
  EXPECT_EQ(converted(LogicalAst::boost(word("a"), 2.0f)), "Boost(query=" + term_query("a") + ", boost=2)");
  // A boost of 0 keeps its node: it changes the score, not which documents match.
  EXPECT_EQ(converted(LogicalAst::boost(word("a"), 0.0f)), "Boost(query=" + term_query("a") + ", boost=0)");
  // A boosted empty tree is not trimmed, so the EmptyQuery appears inside the boost and not in
  // place of it.
  EXPECT_EQ(converted(LogicalAst::boost(LogicalAst::empty(), 2.0f)), "Boost(query=EmptyQuery, boost=2)");
  EXPECT_EQ(converted(LogicalAst::leaf(AllLiteral{})), "AllQuery");
  const Term five = Term::from_field_u64(Field(1), 5);
  EXPECT_EQ(converted(LogicalAst::leaf(RangeLiteral{LiteralBound::unbounded(), LiteralBound::excluded(five)})),
            "RangeQuery { bounds: BoundsRange { lower_bound: Unbounded, upper_bound: Excluded(" + five.to_string() +
                ") } }");
}

TEST(LogicalQueryConversion, LiteralKindsToTheirQueries) {
  const Term a = Term::from_field_text(Field(0), "a");
  const Term b = Term::from_field_text(Field(0), "b");
  const Term c = Term::from_field_text(Field(0), "c");
  const auto convert = [](LogicalAst ast, const FuzzySettings& fuzzy = {}) {
    auto q = convert_logical_ast_to_query(fuzzy, std::move(ast));
    EXPECT_TRUE(q.has_value()) << q.error().text();
    return std::move(*q);
  };
  // Offsets are kept as given, so a removed word's gap stays.
  auto phrase = convert(LogicalAst::leaf(PhraseLiteral{{{0, a}, {2, b}}, 3, false}));
  // query_as gives null when the query is of another type, so each cast is asserted before it is
  // read.
  const auto* pq = query_as<PhraseQuery>(*phrase);
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(pq->slop(), 3u);
  EXPECT_EQ(pq->phrase_terms(), (std::vector<PhraseTerm>{{0, a}, {2, b}}));
  // The prefix form takes the last pair as the prefix and ignores the slop.
  auto prefixed = convert(LogicalAst::leaf(PhraseLiteral{{{0, a}, {1, b}}, 7, true}));
  const auto* ppq = query_as<PhrasePrefixQuery>(*prefixed);
  ASSERT_NE(ppq, nullptr);
  EXPECT_EQ(ppq->prefix(), (PhraseTerm{1, b}));
  // The slop of 7 does not turn into the expansion limit either, which stays at the default.
  EXPECT_EQ(ppq->max_expansions(), PhrasePrefixQuery::DEFAULT_MAX_EXPANSIONS);
  // A slop the phrase query cannot hold is refused, not wrapped.
  EXPECT_EQ(converted(LogicalAst::leaf(PhraseLiteral{{{0, a}, {1, b}}, 256, false})).rfind("ERR Unsupported query: ", 0), 0u);
  // Sets are grouped, sorted and cleared of repeats.
  auto set = convert(LogicalAst::leaf(SetLiteral{{c, a, c, b}}));
  const auto* sq = query_as<TermSetQuery>(*set);
  ASSERT_NE(sq, nullptr);
  // The map is keyed by field id, here 0; the input c, a, c, b comes out as a, b, c.
  EXPECT_EQ(sq->terms_map().at(0), (std::vector<Term>{a, b, c}));
  // Fuzzy settings apply only to their own field.
  auto fuzzy = convert(word("a"), FuzzySettings{{0, FuzzySetting{true, 2, false}}});
  // Each of the three values differs from the FuzzySetting default (false, 1, true), so a setting
  // lost on the way would show.
  const auto* fq = query_as<FuzzyTermQuery>(*fuzzy);
  ASSERT_NE(fq, nullptr);
  EXPECT_EQ(fq->term(), a);
  EXPECT_EQ(fq->distance(), 2);
  EXPECT_FALSE(fq->transposition_cost_one());
  EXPECT_TRUE(fq->prefix());
  // The only setting is for field 7 and the term is in field 0, so a plain TermQuery comes out.
  EXPECT_EQ(converted(word("a"), FuzzySettings{{7, FuzzySetting{}}}), term_query("a"));
  // A regex query shares the literal's compiled automaton.
  auto compiled = compile_regex("a.c");
  ASSERT_TRUE(compiled.has_value());
  auto regex = convert(LogicalAst::leaf(RegexLiteral{Field(0), "a.c", *compiled}));
  const auto* rq = query_as<RegexQuery>(*regex);
  ASSERT_NE(rq, nullptr);
  // Comparing shared pointers compares addresses, so this holds only if the very same automaton is
  // passed on and the pattern is not compiled again.
  EXPECT_EQ(rq->regex(), *compiled);
  EXPECT_EQ(rq->field(), Field(0));
}

TEST(LogicalQueryConversion, QueryTextToQuery) {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  ASSERT_TRUE(b.add_field(*FieldEntry::new_u64("count", NumericOptions{.indexed = true, .fast = true})));
  // Only title is an indexed text field, so it is the single default field and a bare word yields
  // one clause.
  const auto parser = QueryParser::for_index(std::move(b).build(), TokenizerManager::with_default_tokenizers());
  auto q = parse_query(parser, "title:wolf AND count:[1 TO 5]");
  ASSERT_TRUE(q.has_value());
  const Term wolf = Term::from_field_text(Field(0), "wolf");
  EXPECT_EQ((*q)->fmt(), "BooleanQuery { subqueries: [(Must, TermQuery(" + wolf.to_string() +
                             ")), (Must, RangeQuery { bounds: BoundsRange { lower_bound: Included(" +
                             Term::from_field_u64(Field(1), 1).to_string() + "), upper_bound: Included(" +
                             Term::from_field_u64(Field(1), 5).to_string() + ") } })], minimum_number_should_match: 0 }");
  // Nested Should lists fold into one boolean query; a lone MustNot is refused before conversion.
  auto flat = parse_query(parser, "a OR (b OR c)");
  ASSERT_TRUE(flat.has_value());
  // Before folding the root holds two clauses, a and the list (b OR c); folding lifts b and c
  // beside a, which makes three.
  EXPECT_EQ(query_as<BooleanQuery>(**flat)->clauses().size(), 3u);
  EXPECT_EQ(parse_query(parser, "-a").error().kind(), QueryParseErrorKind::OnlyExcluding);
  // Empty text is not an error: it parses to the empty clause list, which converts to the query
  // that matches nothing.
  EXPECT_EQ((*parse_query(parser, ""))->fmt(), "EmptyQuery");
}

}  // namespace
}  // namespace quarrix
