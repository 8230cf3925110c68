/*
 * Checks three passes over a logical tree: the test for trees that only exclude, the folding of
 * nested clause lists, and the trimming of empty parts. Small builders make the input trees, and
 * the rewritten trees are compared through their debug text, where ?, + and - stand for Should,
 * Must and MustNot.
 */
#include <gtest/gtest.h>

#include "quarrix/src/query/query_parser/logical_ast.hpp"

namespace quarrix {
namespace {

LogicalAst leaf(const char* word) { return LogicalAst::leaf(TermLiteral{Term::from_field_text(Field(0), word)}); }

LogicalAst list(std::vector<std::pair<Occurrence, LogicalAst>> items) {
  std::vector<LogicalClause> clauses;
  for (auto& [o, t] : items) clauses.emplace_back(o, std::move(t));
  return LogicalAst::clause(std::move(clauses));
}

constexpr auto S = Occurrence::Should;
constexpr auto M = Occurrence::Must;
constexpr auto N = Occurrence::MustNot;

std::string word(const char* w) { return Term::from_field_text(Field(0), w).to_string(); }

TEST(LogicalAst, NegativeOnly) {
  EXPECT_TRUE(ast_is_negative_only(LogicalAst::empty()));
  EXPECT_TRUE(ast_is_negative_only(list({{N, leaf("a")}, {N, leaf("b")}})));
  EXPECT_TRUE(ast_is_negative_only(list({{S, list({{N, leaf("a")}})}})));
  EXPECT_FALSE(ast_is_negative_only(list({{N, leaf("a")}, {S, leaf("b")}})));
  // One positive leaf is enough, however deep: b sits under two nested lists.
  EXPECT_FALSE(ast_is_negative_only(list({{S, list({{N, leaf("a")}, {M, list({{S, leaf("b")}})}})}})));
  EXPECT_FALSE(ast_is_negative_only(LogicalAst::boost(LogicalAst::boost(leaf("a"), 2.0f), 3.0f)));
  EXPECT_TRUE(ast_is_negative_only(LogicalAst::boost(list({{N, leaf("a")}}), 2.0f)));
}

TEST(LogicalAst, FlattenFoldsListsOfTheSameOccurrence) {
  auto flat = flatten_logical_ast(list({
      {S, list({{S, leaf("a")}, {S, list({{S, leaf("b")}})}})},
      {M, list({{M, leaf("c")}})},
      {N, list({{N, leaf("d")}})},
      {S, list({{M, leaf("e")}})},
      {S, LogicalAst::empty()},
      {S, LogicalAst::boost(list({{S, list({{S, leaf("f")}})}}), 2.0f)},
  }));
  // a and b rise into the root as Should, c as Must. -(-d) stays because it does not mean -d, and
  // ?(+e) because its occurrences differ. The empty list vanishes, and the list under the boost
  // keeps its nesting.
  EXPECT_EQ(to_debug_string(flat), "(?" + word("a") + " ?" + word("b") + " +" + word("c") + " -(-" + word("d") +
                                       ") ?(+" + word("e") + ") ?((?(?" + word("f") + ")))^2)");
}

TEST(LogicalAst, TrimDropsWhatIsEmpty) {
  EXPECT_FALSE(trim_logical_ast(LogicalAst::empty()).has_value());
  EXPECT_FALSE(trim_logical_ast(list({{S, LogicalAst::empty()}, {M, list({{N, LogicalAst::empty()}})}})).has_value());
  // Emptiness does not pass through a boost: the boosted empty list stays, while the bare one
  // goes.
  auto kept = trim_logical_ast(list({{S, LogicalAst::empty()}, {M, leaf("a")}, {S, LogicalAst::boost(LogicalAst::empty(), 2.0f)}}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(to_debug_string(*kept), "(+" + word("a") + " ?(())^2)");
}

}  // namespace
}  // namespace quarrix
