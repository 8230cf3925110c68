#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarrix/query_grammar/query_grammar.hpp"

namespace quarrix::grammar {
namespace {

// The canonical text of the tree, or "ERR" when the text is not a whole query.
std::string parsed(std::string_view text) {
  auto r = parse_user_input(text);
  if (!r || !r->rest.empty()) return "ERR";
  return to_debug_string(r->ast);
}

std::string normalized(std::string_view text) {
  auto r = parse_user_input(text);
  if (!r || !r->rest.empty()) return "ERR";
  return to_debug_string(normalize_user_input(std::move(r->ast)));
}

struct Case {
  const char* input;
  const char* tree;
};

TEST(QueryGrammar, TreesOfInputs) {
  const std::vector<Case> cases = {
      // Operators and precedence.
      {"a b", "(a b)"},
      {"a AND b", "(+a +b)"},
      {"a OR b AND c", "(?a ?(+b +c))"},
      {"a AND b OR c AND d", "(?(+a +b) ?(+c +d))"},
      {"a b OR c", "(a ?b ?c)"},
      {"a OR -b", "(?a ?(-b))"},
      {"-a OR b", "(?(-a) ?b)"},
      {"a AND -b", "(+a -b)"},
      {"-a", "(-a)"},
      {"+a", "a"},
      {"  a  ", "a"},
      {"a AND  b", "(+a +b)"},
      {"a AND", "ERR"},
      {"a AND\tb", "ERR"},
      {"and or not NOTE", "(and or not NOTE)"},
      {"a AND NOT b", "(+a +(-b))"},
      {"NOT a", "(-a)"},
      {"NOT NOT a", "(-(-a))"},
      {"NOT(a)", "ERR"},
      {"- x", "ERR"},
      {"-5", "(-5)"},
      // Field names.
      {"title:hello", "title:hello"},
      {"title : hello", "title:hello"},
      {"ti\\:tle:x", "ti:tle:x"},
      {"a.b:c", "a.b:c"},
      {"a\\xb:c", "a\\xb:c"},
      {"a\\\\b:c", "a\\b:c"},
      {"\\\\a:c", "\\a:c"},
      {"\\xa:c", "ERR"},
      {"a\tb:c", "a\tb:c"},
      {"-title:x", "(-title:x)"},
      {"count:-5", "count:-5"},
      {"a-b:c", "a-b:c"},
      {"-b:c", "(-b:c)"},
      // Words, quotes and markers.
      {"a\\(b", "a(b"},
      {"a\\xb", "a\\xb"},
      {"a\\ b", "a b"},
      {"\"big wolf\"", "\"big wolf\""},
      {"'big wolf'", "'big wolf'"},
      {"\"a\\\"b\"", "\"a\"b\""},
      {"\"big wolf\"~2", "\"big wolf\"{slop=2}"},
      {"\"big wolf\"*", "\"big wolf\"{prefix}"},
      {"\"big wolf\"~", "ERR"},
      {"\"open", "ERR"},
      {"wolf*", "wolf*"},
      {"wolf~2", "wolf~2"},
      {"title:\"x y\"~3", "title:\"x y\"{slop=3}"},
      {"\"a\"~99999999999", "ERR"},
      // Boosts.
      {"x^2", "(x)^2"},
      {"x^2.5 y", "((x)^2.5 y)"},
      {"x^1", "x"},
      {"x^1.0", "x"},
      {"x^0", "(x)^0"},
      {"x^", "ERR"},
      {"x^a", "ERR"},
      {"(a b)^3", "((a b))^3"},
      // Ranges.
      {"[a TO b}", "[a TO b}"},
      {"{a TO b]", "{a TO b]"},
      {"[* TO 5]", "(* TO 5]"},
      {"f:[ 1 TO 2 ]", "f:[1 TO 2]"},
      {"[-5 TO 5]", "[-5 TO 5]"},
      {"when:[2024-01-02T03:04:05Z TO *]", "when:[2024-01-02T03:04:05Z TO *)"},
      {"[a TO]", "ERR"},
      {"[aTO b]", "ERR"},
      {"age:>=18", "age:[18 TO *)"},
      {"age:<=18", "age:(* TO 18]"},
      {"age:>18", "age:{18 TO *)"},
      {"age:<18", "age:(* TO 18}"},
      {"age:> 18", "age:{18 TO *)"},
      {"age:>*", "age:{* TO *)"},
      // Sets.
      {"id: IN [1 2 3]", "id:IN [1 2 3]"},
      {"id:IN [ \"a b\" -4 ]", "id:IN [a b -4]"},
      {"IN []", "IN []"},
      {"IN[1]", "ERR"},
      // Star, exists, field groups.
      {"*", "*"},
      {"(*)", "*"},
      {"title:*", "exists(title)"},
      {"title:(* x)", "(exists(title) title:x)"},
      {"title:(a OR b)", "(?title:a ?title:b)"},
      {"f:(a g:b [1 TO 2] /r/)", "(f:a g:b f:[1 TO 2] f:/r/)"},
      {"f:(a^2)", "(f:a)^2"},
      {"*(", "ERR"},
      {"*x", "*x"},
      // Regular expressions.
      {"/ab.*/", "/ab.*/"},
      {"title:/ab.*/", "title:/ab.*/"},
      {"/a\\/b/", "/a/b/"},
      {"/ab/c", "/ab/c"},
      {"(/ab/)", "/ab/"},
      // Groups and failures.
      {"(a)", "a"},
      {"((a b))", "(a b)"},
      {"(a", "ERR"},
      {"a)", "ERR"},
      {"()", "ERR"},
      {"", "ERR"},
      {"   ", "ERR"},
      {"AND", "ERR"},
      {"a:", "ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input), c.tree) << "input: " << c.input;
}

TEST(QueryGrammar, Normalisation) {
  const std::vector<Case> cases = {
      {"a a", "(a)"},
      {"a b a", "(a b)"},
      {"+a a", "(+a a)"},
      {"(a) (b c)", "(a (b c))"},
      {"x (-y)", "(x -y)"},
      {"x (y)^2 (y)^2", "(x (y)^2)"},
      {"(z (a a))", "(z a)"},
      {"a OR -b", "(?a ?(-b))"},
      // Duplicates are dropped before one-clause lists are unwrapped.
      {"-a NOT a", "(-a -a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.input), c.tree) << "input: " << c.input;
}

TEST(QueryGrammar, EqualityAndHashOfBoosts) {
  auto nan_a = UserInputAst::boost(UserInputAst::leaf(AllLeaf{}), std::numeric_limits<double>::quiet_NaN());
  auto nan_b = UserInputAst::boost(UserInputAst::leaf(AllLeaf{}), -std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan_a, nan_b);
  EXPECT_EQ(hash_value(nan_a), hash_value(nan_b));
  auto zero = UserInputAst::boost(UserInputAst::leaf(AllLeaf{}), 0.0);
  auto neg_zero = UserInputAst::boost(UserInputAst::leaf(AllLeaf{}), -0.0);
  EXPECT_EQ(zero, neg_zero);
  EXPECT_EQ(hash_value(zero), hash_value(neg_zero));
  EXPECT_FALSE(zero == nan_a);
}

TEST(QueryGrammar, NestingBeyondTheLimitIsAHardFailure) {
  auto nested = [](std::string open, std::size_t n, std::string close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += "a";
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_EQ(parsed(nested("(", 50, ")")), "a");
  EXPECT_EQ(parsed(nested("(", kMaxNestingDepth - 1, ")")), "a");
  for (const auto& deep : {nested("(", kMaxNestingDepth, ")"), nested("(", 200000, ")"),
                           nested("NOT ", 200000, ""), nested("f:(", 200000, ")"), nested("-(", 200000, ")"),
                           nested("(", 200000, "")}) {
    auto r = parse_user_input(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GrammarFailure::Hard);
  }
}

TEST(QueryGrammar, LongFlatInputsStayFlat) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += (i % 3 == 0 ? "x AND " : "y OR ");
  many += "z";
  auto r = parse_user_input(many);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->rest.empty());
  auto normal = normalize_user_input(std::move(r->ast));
  EXPECT_NE(normal.as_clause(), nullptr);

  // Field names may hold tabs, so every operand of this text starts a field-name attempt that runs
  // to the end of the text; the reader must still take one pass.
  std::string tabs;
  for (int i = 0; i < 100000; ++i) tabs += "w\t";
  auto t = parse_user_input(tabs + "x");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->rest.empty());
  ASSERT_NE(t->ast.as_clause(), nullptr);
  EXPECT_EQ(t->ast.as_clause()->clauses.size(), 100001u);
  // With a colon at the end the whole text is one field name.
  EXPECT_EQ(parsed("w\tw\tx:y"), "w\tw\tx:y");
}

// Random texts over the grammar's own characters: every parse ends in a tree or a failure, and the
// tree survives copying, hashing, normalising and rendering.
TEST(QueryGrammar, RandomTextsNeverBreakTheReader) {
  const std::vector<std::string> pieces = {
      "a", "b", "x:", " ", "  ", "\t", "(", ")", "[", "]", "{", "}", "\"", "'", "\\", "-", "+", "^", "^2", "*",
      "~", "~3", "/", ":", "AND ", "OR ", "NOT ", "IN ", " TO ", "<", ">=", "5", ".", "\xe3\x80\x80", "\xff", "\x01"};
  // --gtest_shuffle --gtest_random_seed=N walks other texts; the default run is always the same.
  std::mt19937 rng(20 + ::testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    auto r = parse_user_input(text);
    if (!r) continue;
    UserInputAst copy = r->ast;
    ASSERT_EQ(copy, r->ast) << text;
    ASSERT_EQ(hash_value(copy), hash_value(r->ast)) << text;
    // Normalising is not idempotent ("-a NOT a" unwraps into a duplicate only after the duplicates
    // were dropped), so the result is only rendered.
    (void)to_debug_string(normalize_user_input(std::move(copy)));
  }
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(rng() % 40, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto r = parse_user_input(bytes);
    if (r) (void)to_debug_string(normalize_user_input(std::move(r->ast)));
  }
}

}  // namespace
}  // namespace quarrix::grammar
