// The regular-expression automaton checked against RE2 (full matches) on random patterns of the
// supported syntax and a table, driving a real transducer map's stream; refusals, syntax errors and
// the size limits.

#include "platform/automata/regex_automaton.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <set>

#include "platform/automata/regex_syntax.hpp"
#include "platform/fst/tests/fst_test_support.hpp"

namespace plat::automata {
namespace {

// A failed compile records a non-fatal failure and returns null, so the test goes on; the table
// test asserts on the pointer before using it. The error is read only when the expectation fails,
// since the message operands are not evaluated on success.
std::shared_ptr<const RegexAutomaton> compile(const std::string& pattern) {
  auto regex = RegexAutomaton::compile(pattern);
  EXPECT_TRUE(regex) << pattern << ": " << regex.error().message();
  return regex ? *regex : nullptr;
}

// Success comes back as the text "compiled", so a table can compare either outcome as a string.
// Each error must also carry the kind InvalidInput, whether it is a syntax error, a refusal or a
// size limit.
std::string compile_error(const std::string& pattern) {
  auto regex = RegexAutomaton::compile(pattern);
  if (regex) return "compiled";
  EXPECT_EQ(regex.error().kind(), ErrorKind::InvalidInput);
  return regex.error().message();
}

// Full match rather than partial match, because the automaton accepts a key only when the pattern
// covers all of it: "ab" must not accept "xab".
bool re2_full_match(const RE2& re2, const std::string& text) { return RE2::FullMatch(text, re2); }

const char* const kLetters[] = {"a", "b", "c", "é", "日", "😀"};

// A random pattern over the supported syntax: literals, the dot, classes, groups, alternation and
// repetitions of single atoms.
std::string random_pattern(std::mt19937_64& rng, int depth) {
  static const char* const kClasses[] = {"[ab]", "[^a]", "[a-c]", "[é-日]", "[^é😀]", "\\d", "\\w", "\\W",
                                         "[[:alpha:]]", "[a\\-]", "\\x{65e5}", "\\.", "[^\\n]", "(?s:.)"};
  static const char* const kRepeats[] = {"*", "+", "?", "{0,2}", "{1,3}", "{2}", "{2,}"};
  std::string atom;
  // At depth 0 only the first three cases can be drawn, and they do not recurse, which ends the
  // recursion. Above that, cases 3 and 4 call back with depth - 1.
  switch (rng() % (depth > 0 ? 5 : 3)) {
    case 0: atom = kLetters[rng() % std::size(kLetters)]; break;
    case 1: atom = "."; break;
    case 2: atom = kClasses[rng() % std::size(kClasses)]; break;
    case 3: {
      // The group holds at least one branch, and each further branch is added with a chance of one
      // in three. The parentheses keep the alternation from spreading into text that a caller
      // appends.
      atom = "(?:" + random_pattern(rng, depth - 1);
      while (rng() % 3 == 0) atom += "|" + random_pattern(rng, depth - 1);
      atom += ")";
      break;
    }
    default:
      // A concatenation returns before the repetition step, so operators are attached only to the
      // single pieces inside it.
      atom = random_pattern(rng, depth - 1) + random_pattern(rng, depth - 1);
      return atom;
  }
  // The extra group makes the operator follow a closing parenthesis. Two operators therefore never
  // touch: "+" next to "?" would be refused as lazy, and "**" is a syntax error.
  if (rng() % 3 == 0) atom = "(?:" + atom + ")" + kRepeats[rng() % std::size(kRepeats)];
  return atom;
}

std::string random_text(std::mt19937_64& rng) {
  // The characters beyond the pattern letters give the classes something to tell apart: the line
  // feed for the dot with and without the s flag, "1" and "_" for \d and \w, "A" for [[:alpha:]]
  // against [a-c].
  static const char* const kChars[] = {"a", "b", "c", "é", "日", "😀", "\n", "1", "_", "A", "."};
  std::string text;
  for (size_t n = rng() % 7; n > 0; --n) text += kChars[rng() % std::size(kChars)];
  return text;
}

TEST(RegexAutomatonTest, AgreesWithRe2OnRandomPatternsOverAMap) {
  // The fixed seed repeats the same keys and patterns on each run, so a failure can be reproduced.
  std::mt19937_64 rng(109);
  std::map<std::string, uint64_t> entries;
  while (entries.size() < 3000) entries.emplace(random_text(rng), entries.size());
  fst::Map map = fst::testing::build_map(entries);

  RE2::Options options;
  options.set_log_errors(false);
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string pattern = random_pattern(rng, 3);
    RE2 re2(pattern, options);
    ASSERT_TRUE(re2.ok()) << pattern << ": " << re2.error();
    // The state limit is the one failure a generated pattern may meet. Such a round is skipped,
    // while any other error text fails the test, as RE2 has already accepted the pattern.
    auto regex = RegexAutomaton::compile(pattern);
    if (!regex) {
      EXPECT_EQ(regex.error().message(), "Compiled regex exceeds size limit of 1000 states") << pattern;
      continue;
    }
    // The expected keys come from testing each entry with RE2, the found ones from a stream
    // steered by the automaton. Equal sets show that the search neither skips a matching branch
    // nor yields a wrong key.
    std::set<std::string> expected, found;
    for (const auto& [key, value] : entries)
      if (re2_full_match(re2, key)) expected.insert(key);
    for (auto& [key, value] : fst::testing::drain(map.search(*regex).into_stream())) found.insert(key);
    EXPECT_EQ(found, expected) << pattern;
    ++compared;
  }
  // Guards against passing by skipping: of the 300 rounds, at most 49 may end at the state limit.
  EXPECT_GT(compared, 250);
}

TEST(RegexAutomatonTest, TabledPatterns) {
  struct Case {
    const char* pattern;
    std::vector<std::string> texts;
  };
  // The texts mix matches and misses without marking them, as RE2 supplies the expected answer.
  // The last row uses ranges that straddle the points where UTF-8 grows by a byte: U+7F to U+80,
  // U+7FF to U+800 and U+FFFF to U+10000, so one range has to accept sequences of different
  // lengths.
  const Case cases[] = {
      {"ab", {"ab", "abc", "a", "", "xab"}},  // the whole key must match
      {"ab.*", {"ab", "abc", "ab\n", "a"}},
      {"", {"", "a"}},
      {"a|", {"", "a", "aa"}},
      {"(a|bc)*d?", {"", "abcbca", "abcd", "dd", "bcb"}},
      {"[^a]", {"a", "b", "\n", "é", "😀"}},
      {".", {"\n", "a", "é", "日", "😀", "ab"}},
      {"(?s).", {"\n", "a"}},
      {"(?i)ab[c-e]", {"AB", "aBD", "ABE", "abf"}},
      {"(?i)k", {"k", "K", "\u212A", "x"}},
      {"(?i)É", {"é", "É", "e"}},
      {"(?i:a)b", {"Ab", "AB"}},
      {"a{2,3}", {"a", "aa", "aaa", "aaaa"}},
      {"a{0}b", {"b", "ab"}},
      {"a{,2}", {"a{,2}", "aa"}},  // not a counted repetition: literal braces
      {"x{2,}", {"x", "xx", "xxxxxxx"}},
      {"\\x41\\x{1F600}\\t", {"A😀\t", "A😀 "}},
      {"[\\d_]+", {"0_9", "", "a"}},
      {"\\S\\s", {"a ", "é\n", "  "}},
      {"[[:^digit:]x]", {"x", "1", "日"}},
      {"[]a]", {"]", "a", "b"}},
      {"[a-]", {"-", "a"}},
      {"(?P<word>\\w+)-(\\d)", {"ab-1", "ab-"}},
      {"(?U)a*?", {"", "aaa"}},  // greedy under U: allowed
      {"日本?語", {"日語", "日本語", "日本本語"}},
      {"[\\x{10000}-\\x{10FFFF}]", {"😀", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF"}},
      {"[\\x{7F}-\\x{80}\\x{7FF}-\\x{800}\\x{FFFF}-\\x{10000}]", {"\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80",
                                                                 "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "a"}},
  };
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& c : cases) {
    RE2 re2(c.pattern, options);
    ASSERT_TRUE(re2.ok()) << c.pattern;
    auto regex = compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern;
    for (const auto& text : c.texts)
      EXPECT_EQ(regex->is_match(text), re2_full_match(re2, text)) << c.pattern << " on " << testing::PrintToString(text);
  }
}

TEST(RegexAutomatonTest, IllFormedKeysNeverMatch) {
  // This pattern accepts all well-formed text, so a rejection below can come only from the
  // encoding: an impossible byte, a cut-off sequence, an overlong form, a surrogate, a value above
  // U+10FFFF and a lone continuation byte.
  auto any = compile("(?s).*");
  EXPECT_TRUE(any->is_match("a日\n"));
  for (std::string key : {"\xff", "a\xc3", "\xc0\x81", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(any->is_match(key)) << testing::PrintToString(key);
  // A state from which nothing can match is no state: the walk stops at once.
  auto regex = compile("ab");
  EXPECT_FALSE(regex->may_accept(regex->next_state(regex->initial_state(), 'x')));
  // The class excludes every character, yet the pattern compiles. It matches nothing, not even the
  // empty key, because a class has to consume one character.
  EXPECT_FALSE(compile("[^\\x00-\\x{10FFFF}]")->is_match(""));
}

TEST(RegexAutomatonTest, RefusalsAndSyntaxErrors) {
  struct Case {
    const char* pattern;
    std::string_view message;  // a refusal text, or the start of a syntax error
  };
  // A chain of n classes needs n + 1 states, so [a-z]{1000} misses the state limit by one although
  // its count is allowed. The five nested counts would expand to 1000^5 copies of "a", so the byte
  // limit has to stop the expansion early.
  const Case cases[] = {
      {"\\bab", kWordBoundaryRefusal},
      {"a\\B", kWordBoundaryRefusal},
      {"a+?", kLazyRepetitionRefusal},
      {"a{1,2}?", kLazyRepetitionRefusal},
      {"(?U)a*", kLazyRepetitionRefusal},
      {"^ab", kEmptyMatchRefusal},
      {"ab$", kEmptyMatchRefusal},
      {"\\Aab\\z", kEmptyMatchRefusal},
      {"(?-u)\\xFF", kByteLiteralRefusal},
      {"(?-u:.)", kByteLiteralRefusal},
      {"(?-u)\\x41", ""},  // an ASCII escape is no byte literal
      {"[a-z]{1000}", "Compiled regex exceeds size limit of 1000 states"},
      {"(?:.{1000}){100}", "Compiled regex exceeds size limit of 10485760 bytes"},
      {"((((a{1000}){1000}){1000}){1000}){1000}", "Compiled regex exceeds size limit of 10485760 bytes"},
      // Its determinisation runs out of its work budget before reaching a size limit.
      {R"(.(?:(?:ab|cd)){0,29}bab(?:[\x{80}-\x{7FF}]|[^a]|[a-z]|(?:[0-9]){2,38}|ab[^a]))"
       R"((?:[\x{80}-\x{7FF}]\w[!#%)+/13579;=?ACEGIKMOQSUWY_acegikmoqsuwy{}]|[a-z]|ba[\x{80}-\x{7FF}]))"
       R"((?:(?:(?:(?:[a-z]){1,20}){3,4}){4,8}){1,18})",
       "Compiled regex exceeds work limit of 100000000 steps"},
      // Syntax errors come before refusals.
      {"\\b(", "regex parse error: unclosed group"},
      {"(", "regex parse error: unclosed group"},
      {"a)", "regex parse error: unopened group"},
      {"[a", "regex parse error: unclosed class"},
      {"[z-a]", "regex parse error: invalid class range"},
      {"*a", "regex parse error: repetition operator missing expression"},
      {"a**", "regex parse error: repetition of a repetition"},
      {"a{2,1}", "regex parse error: invalid repetition range"},
      {"a{1001}", "regex parse error: repetition count above 1000"},
      {"\\p{L}", "regex parse error: Unicode property classes"},
      {"(a)\\1", "regex parse error: backreferences"},
      {"\\q", "regex parse error: invalid escape"},
      {"\\x{D800}", "regex parse error: escape is not a Unicode scalar value"},
      {"(?=a)", "regex parse error: unsupported group syntax"},
      {"(?x)a", "regex parse error: unsupported flag"},
      {"[[:nope:]]", "regex parse error: unknown POSIX class"},
      {"a\\", "regex parse error: trailing backslash"},
      {"\xff", "regex parse error: pattern is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string message = compile_error(c.pattern);
    if (c.message.empty()) {
      EXPECT_EQ(message, "compiled") << c.pattern;
    } else if (c.message.starts_with("regex parse error")) {
      // Only the start is compared, since a syntax error ends with the offset; the other texts are
      // fixed and compared whole.
      EXPECT_TRUE(message.starts_with(c.message)) << c.pattern << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.pattern;
    }
  }
  // The largest automaton within the limit still compiles.
  EXPECT_EQ(compile("[a-z]{999}")->num_states(), 1000u);
}

TEST(RegexAutomatonTest, DeepNestingIsASyntaxError) {
  // The groups are also unclosed, but the depth limit of 200 is reached long before the end of the
  // pattern, so that error is the one reported.
  std::string deep(100000, '(');
  EXPECT_TRUE(compile_error(deep).starts_with("regex parse error: nesting too deep"));
  std::string nested;
  // Each round wraps the previous pattern as (?:a...)?, so two rounds give (?:a(?:a)?)? and accept
  // up to two letters. After 150 rounds, 150 letters match and 151 do not.
  for (int i = 0; i < 150; ++i) nested = "(?:a" + nested + ")?";
  auto regex = compile(nested);
  ASSERT_TRUE(regex);
  EXPECT_TRUE(regex->is_match(std::string(150, 'a')));
  EXPECT_FALSE(regex->is_match(std::string(151, 'a')));
}

TEST(RegexAutomatonTest, ArbitraryPatternTextNeverBreaksTheCompiler) {
  // Soups of metacharacters, escapes and multibyte text: every pattern compiles or gives an error, and
  // a compiled automaton agrees with RE2 whenever RE2 accepts the pattern with the same meaning.
  static const char* const kPieces[] = {"(", ")", "[", "]", "{", "}", "|", "*", "+", "?", "\\", "^", "$", ".",
                                        "-", ",", ":", "a", "1", "é", "(?", "(?i)", "[^", "\\x", "{2,", "\\d",
                                        "[:alpha:]", "\xff", "\\x{100}"};
  std::mt19937_64 rng(9);
  RE2::Options options;
  options.set_log_errors(false);
  int compiled = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (size_t n = rng() % 10; n > 0; --n) pattern += kPieces[rng() % std::size(kPieces)];
    auto regex = RegexAutomaton::compile(pattern);
    if (!regex) continue;
    // Counted before the RE2 comparison, so patterns that RE2 rejects or that contain a brace
    // still count as compiled.
    ++compiled;
    RE2 re2(pattern, options);
    if (!re2.ok() || pattern.find('{') != std::string::npos) continue;  // brace literals differ in RE2
    for (std::string text : {"", "a", "aa", "1é", "-", "A"})
      EXPECT_EQ((*regex)->is_match(text), RE2::FullMatch(text, re2)) << pattern << " on " << text;
  }
  EXPECT_GT(compiled, 1000);
}

TEST(RegexAutomatonTest, DebugText) {
  // The quote and the backslash are escaped in the output. The pattern is four characters long,
  // giving the start state plus one state after each character.
  EXPECT_EQ(compile("a\"b\\.")->debug_text(), R"(Regex { pattern: "a\"b\\.", states: 5 })");
  EXPECT_TRUE(compile("(?<name>a)")->is_match("a"));
}

}  // namespace
}  // namespace plat::automata
