// The built-in analyzers against a table of texts, and English stems against an independent
// implementation of the same algorithm.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/run_process.hpp"
#include "quarrix/src/tokenizer/pre_tokenized_stream.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {
namespace {

// One expected token. `from` and `to` are byte offsets into the original text, with `to` one past
// the last byte, so they can span a different length than the lower-cased or stemmed `text`.
struct Expected {
  std::string text;
  std::size_t from;
  std::size_t to;
  std::size_t position;

  bool operator==(const Expected&) const = default;
  // GoogleTest prints values through this operator, so a failed comparison shows readable tokens
  // instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << "{\"" << e.text << "\", " << e.from << "-" << e.to << ", pos " << e.position << "}";
  }
};

// Runs a whole text through a named analyzer and copies out every token. The copy is needed
// because the stream reuses one token object for all of them.
std::vector<Expected> tokens_of(const std::string& analyzer_name, const std::string& text) {
  auto analyzer = TokenizerManager::with_default_tokenizers().get(analyzer_name);
  EXPECT_TRUE(analyzer.has_value()) << analyzer_name;
  std::vector<Expected> out;
  auto stream = analyzer->token_stream(text);
  stream.process([&](const Token& t) {
    // Checked here for every token, which is why Expected has no field for it.
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

// A row of the table below: the analyzer's registered name, the text to feed it, and all the
// tokens it must give, in order.
struct Case {
  const char* analyzer;
  std::string text;
  std::vector<Expected> tokens;

  // GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter of a
  // failing case.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.analyzer << " on \"" << c.text << "\""; }
};

class BuiltInAnalyzers : public ::testing::TestWithParam<Case> {};

TEST_P(BuiltInAnalyzers, GiveTheExpectedTokens) {
  const Case& c = GetParam();
  EXPECT_EQ(tokens_of(c.analyzer, c.text), c.tokens) << c.analyzer << " on \"" << c.text << "\"";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Offsets count bytes, not characters. In the row with "x", twenty two-byte letters and "y", the
// middle run covers bytes 2 to 42; at 40 bytes it is dropped but uses position 1, so "y" starts at
// 43 with position 2. In the U+0130 row the token has 19 * 2 + 1 = 39 bytes and is kept, though
// its lower-cased text has 19 * 3 + 1 = 58. The cases are named by index, so inserting a row
// renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltInAnalyzers,
    ::testing::Values(
        Case{"default", "Hello, World_42 x", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}, {"42", 13, 15, 2}, {"x", 16, 17, 3}}},
        Case{"default", "", {}},
        Case{"default", " ,;- ", {}},
        // 40 bytes and more are dropped, and still use up a position.
        Case{"default", repeat("a", 40) + " b", {{"b", 41, 42, 1}}},
        Case{"default", repeat("A", 39), {{repeat("a", 39), 0, 39, 0}}},
        Case{"default", "x " + repeat("\xC3\xA9", 20) + " y", {{"x", 0, 1, 0}, {"y", 43, 44, 2}}},
        Case{"default", repeat("\xC3\x89", 19) + "e", {{repeat("\xC3\xA9", 19) + "e", 0, 39, 0}}},
        // The length limit counts bytes before lower-casing: U+0130 (2 bytes) becomes 3 bytes.
        Case{"default", repeat("\xC4\xB0", 19) + "a", {{repeat("i\xCC\x87", 19) + "a", 0, 39, 0}}},
        Case{"default", "\xC3\x89" "COLE", {{"\xC3\xA9" "cole", 0, 6, 0}}},
        Case{"default", "AZaz09\xC3\x89Z", {{"azaz09\xC3\xA9z", 0, 9, 0}}},
        // Each character is mapped on its own: a capital sigma is always a small sigma.
        Case{"default", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", 0, 8, 0}}},
        Case{"default", "\xC7\x85" "X", {{"\xC7\x86" "x", 0, 3, 0}}},
        Case{"default", "don't e-mail a_b", {{"don", 0, 3, 0}, {"t", 4, 5, 1}, {"e", 6, 7, 2}, {"mail", 8, 12, 3},
                                              {"a", 13, 14, 4}, {"b", 15, 16, 5}}},
        // Letters of other scripts and numbers of every kind are alphanumeric; symbols are not.
        Case{"default", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD9\xA3\xD9\xA4\xC2\xBD a\xF0\x9F\x98\x80" "b",
             {{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0, 9, 0}, {"\xD9\xA3\xD9\xA4\xC2\xBD", 10, 16, 1},
              {"a", 17, 18, 2}, {"b", 22, 23, 3}}},
        // Ill-formed UTF-8 separates tokens.
        Case{"default", "ab\xFF" "cd\xE2\x82", {{"ab", 0, 2, 0}, {"cd", 3, 5, 1}}},
        Case{"en_stem", "Running runners", {{"run", 0, 7, 0}, {"runner", 8, 15, 1}}},
        Case{"en_stem", repeat("a", 40) + " Cats", {{"cat", 41, 45, 1}}},
        Case{"whitespace", "\tA  b\vc", {{"A", 1, 2, 0}, {"b\vc", 4, 7, 1}}},
        Case{"whitespace", "a\xC2\xA0" "b\r\n" + repeat("Z", 45), {{"a\xC2\xA0" "b", 0, 4, 0}, {repeat("Z", 45), 6, 51, 1}}},
        Case{"whitespace", " \t\n\f\r ", {}},
        Case{"raw", "", {{"", 0, 0, 0}}},
        Case{"raw", " Hello, World ", {{" Hello, World ", 0, 14, 0}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The second null result checks that the end is lasting: asking again neither restarts the stream
// nor returns the last token.
TEST(TokenStream, NextGivesEachTokenThenNone) {
  auto analyzer = default_analyzer();
  auto stream = analyzer.token_stream("a b");
  const Token* t = stream.next();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "a");
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.next(), nullptr);
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(TokenStream, ANewStreamResetsTheAnalyzersToken) {
  auto analyzer = whitespace_analyzer();
  {
    // The inner scope ends this stream before the next one starts, as both would work on the same
    // analyzer. Running it to the end moves the token's position past 0, so the check below fails
    // if token_stream() does not reset it.
    auto stream = analyzer.token_stream("one two three");
    while (stream.advance()) {
    }
  }
  auto stream = analyzer.token_stream("x");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().position, 0u);
  EXPECT_EQ(stream.token().text, "x");
  // token_mut() refers to the same token that token() reads, so an edit made through it shows up
  // there.
  stream.token_mut().text = "changed";
  EXPECT_EQ(stream.token().text, "changed");
}

// The keys of every token as fill_keys gathers them: the bytes, then the position and its length.
using GatheredKeys = std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>;

// Calls `fill` in batches of at most `max` tokens until it reports the end, and returns all the
// keys as one list, so that runs with different batch sizes can be compared.
template <typename Fill>
GatheredKeys gather_keys(std::size_t max, Fill&& fill) {
  GatheredKeys out;
  TokenKeys keys;
  bool more = true;
  while (more) {
    // Without this the entries of earlier batches would be gathered again.
    keys.clear();
    // The call that returns false may still have added keys before it met the end, so `more` is
    // tested only after the entries have been copied.
    more = fill(max, keys);
    for (const TokenKeys::Entry& e : keys.entries()) {
      out.emplace_back(std::string(reinterpret_cast<const char*>(keys.bytes() + e.at), e.len), e.position,
                       e.position_length);
    }
  }
  return out;
}

// Compares the one-pass key gathering with the general path, token by token, on texts picked for
// the places where the two could differ.
TEST(TokenStream, TheDefaultChainGathersTheSameKeysAsOneTokenAtATime) {
  // Every key must start with these four bytes. A prefix that is not empty also checks that the
  // token's bytes are written after it and that it counts towards the key's length.
  const std::vector<std::uint8_t> prefix = {0, 0, 0, 7};
  const auto repeat = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  // The two lengths on either side of the default analyzer's limit: 39 bytes are kept, 40 are
  // dropped.
  const std::string long39(39, 'X');
  const std::string long40(40, 'y');
  // The 15-byte word fits the 16-byte read together with the separator that ends it, while the
  // 16-byte and 17-byte words fill the whole read and must go through the general path. The
  // trailing "tail" words leave enough bytes after them for that read to be tried at all. In
  // "x\xc3\x97y" a multiplication sign follows the "x"; it is not alphanumeric, so the general
  // path has to end the token there. The token with two U+0130 and 36 letters has 40 bytes and is
  // dropped, leaving "tail" at position 1.
  const std::vector<std::string> texts = {
      "",
      " ,, ;",
      "Hello WORLD, a_b 123 x9 MiXeD",
      "Straße ÄÖÜ İstanbul ΣΊΣΥΦΟΣ naïve Ǆemal",
      // ASCII runs that stop at a non-ASCII byte, and tokens of 15, 16 and 17 bytes, with text after them.
      "Naïve cafÉ x\xc3\x97y Ünïcode, WITH plenty of ASCII after it to read ahead",
      "abcdefghijklmnO ABCDEFGHIJKLMNOP abcdefghijklmnopQ 0123456789abcdefgh tail tail tail tail",
      long39 + " " + long40 + " after " + std::string(41, 'z') + " end",
      // 38 bytes raw, longer once lower-cased: kept; 40 bytes of non-ASCII: dropped; 38: kept.
      std::string(17, 'a') + std::string("\xc4\xb0") + std::string(19, 'B') + " " + repeat("\xc3\x89", 20) +
          " " + repeat("\xc3\x89", 19),
      std::string("\xc4\xb0\xc4\xb0") + std::string(36, 'q') + " tail",
      "\xff\xfe" "abc\xc3 de\xe2\x82 f\xf0\x9f\x98\x80g \xe2\x85\xa0x",
  };
  for (const std::string& text : texts) {
    // A batch of 1 makes every token cross a call boundary, so the position has to carry over
    // between calls; 256 is more than any of these texts holds, so a single call meets the end.
    for (const std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
      SCOPED_TRACE(text + " in batches of " + std::to_string(max));
      // Two analyzers, because each stream moves its analyzer's tokenizer and overwrites its
      // token; on a shared one the two sides would disturb each other.
      auto fused = default_analyzer();
      auto one_by_one = default_analyzer();
      auto fused_stream = fused.token_stream(text);
      auto plain_stream = one_by_one.token_stream(text);
      const GatheredKeys expected = gather_keys(max, [&](std::size_t n, TokenKeys& keys) {
        // The qualified name switches off virtual dispatch and runs the base class's version. A
        // plain call would reach the override, and the one-pass code would be compared with
        // itself.
        return plain_stream.TokenStream::fill_keys(prefix, n, keys);
      });
      const GatheredKeys got = gather_keys(max, [&](std::size_t n, TokenKeys& keys) {
        return fused_stream.fill_keys(prefix, n, keys);
      });
      EXPECT_EQ(got, expected);
    }
  }
  // The comparison above holds only if the one-at-a-time side sees the same tokens as advance().
  auto analyzer = default_analyzer();
  // The 40-byte word is dropped but uses position 1, so "cd" comes out at 2. With an empty prefix
  // the keys are just the tokens' bytes.
  const std::string text = "Ab " + long40 + " CD";
  auto stream = analyzer.token_stream(text);
  const GatheredKeys keys = gather_keys(8, [&](std::size_t n, TokenKeys& k) { return stream.fill_keys({}, n, k); });
  EXPECT_EQ(keys, (GatheredKeys{{"ab", 0, 1}, {"cd", 2, 1}}));
}

TEST(TokenStream, PreTokenizedStringGivesItsTokensUnchanged) {
  // The jump from position 0 to 7 and the position length of 2 are deliberate: a stream that
  // renumbered the tokens would fail.
  PreTokenizedString pre{"A b", {Token{0, 1, 0, "A", 1}, Token{2, 3, 7, "b", 2}}};
  PreTokenizedStream stream(pre);
  // No token is current before the first advance().
  EXPECT_THROW(stream.token(), std::logic_error);
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), pre.tokens[0]);
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), pre.tokens[1]);
  EXPECT_FALSE(stream.advance());
  // The second call past the end must also return false instead of moving on.
  EXPECT_FALSE(stream.advance());
  EXPECT_THROW(stream.token(), std::logic_error);

  // With no tokens, the first advance() already lands past the end.
  PreTokenizedStream empty(PreTokenizedString{"", {}});
  EXPECT_FALSE(empty.advance());
}

// Words chosen to cover the algorithm's steps and exceptions; upper-case and non-ASCII ones check that
// stemming sees the lower-cased token.
const std::vector<std::string> kStemWords = {
    "caresses", "ponies", "ties", "cats", "feed", "agreed", "plastered", "motoring", "sing", "conflated",
    "troubled", "sized", "hopping", "tanned", "falling", "hissing", "fizzed", "failing", "filing", "happy",
    "sky", "relational", "conditional", "rational", "valenci", "digitizer", "conformabli", "radicalli",
    "differentli", "vileli", "analogousli", "vietnamization", "predication", "operator", "feudalism",
    "decisiveness", "hopefulness", "callousness", "formaliti", "sensitiviti", "sensibiliti", "triplicate",
    "formative", "formalize", "electriciti", "electrical", "hopeful", "goodness", "revival", "allowance",
    "inference", "airliner", "gyroscopic", "adjustable", "defensible", "irritant", "replacement", "adjustment",
    "dependent", "adoption", "homologou", "communism", "activate", "angulariti", "homologous", "effective",
    "bowdlerize", "probate", "rate", "cease", "controll", "roll", "generously", "generate", "general",
    "communication", "arsenal", "skis", "skies", "dying", "lying", "tying", "idly", "gently", "ugly", "early",
    "only", "singly", "news", "howe", "atlas", "cosmos", "bias", "andes", "inning", "innings", "outing",
    "canning", "herring", "earring", "proceed", "exceed", "succeed", "succeeded", "proceedings", "yellow",
    "sayings", "youth", "consign", "consigned", "knightly", "knights", "kneel", "abandonment", "abilities",
    "Running", "NATIONALLY", "caf\xC3\xA9s", "na\xC3\xAFvely", "r\xC3\xA9sum\xC3\xA9s", "a", "is", "by", "eed",
    "1990s", "x42ing"};

// Sends all the words to a Python process, one per line, and reads back one stem per line in the
// same order. The script lower-cases each word first, because the analyzer does so before
// stemming.
TEST(EnglishStemming, AgreesWithAnIndependentImplementation) {
  std::string input;
  for (const auto& w : kStemWords) input += w + "\n";
  plat::testing::ProcessOptions options;
  options.input = input;
  const auto result = plat::testing::run_process(
      "/usr/bin/python3",
      {"-c",
       "import sys, snowballstemmer\n"
       "s = snowballstemmer.stemmer('english')\n"
       "for line in sys.stdin.read().splitlines():\n"
       "    print(s.stemWord(line.lower()))\n"},
      options);
  ASSERT_EQ(result.status, 0) << "the oracle needs Debian's python3-snowballstemmer: " << result.err;
  std::istringstream expected(result.out);
  auto analyzer = en_stem_analyzer();
  for (const auto& word : kStemWords) {
    std::string want;
    // Fails if the process printed fewer lines than there are words, instead of comparing against
    // an empty string.
    ASSERT_TRUE(std::getline(expected, want));
    // One analyzer serves all the words; each new stream resets its tokenizer and token.
    auto stream = analyzer.token_stream(word);
    ASSERT_TRUE(stream.advance()) << word;
    EXPECT_EQ(stream.token().text, want) << word;
    // The offset still describes the original word: "Running" ends at 7 although its stem is
    // "run".
    EXPECT_EQ(stream.token().offset_to, word.size()) << word;
    // Each word must be a single token, or the stem would belong to only a part of it.
    EXPECT_FALSE(stream.advance()) << word;
  }
}

}  // namespace
}  // namespace quarrix
