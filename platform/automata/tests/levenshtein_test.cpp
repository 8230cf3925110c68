// Levenshtein automata checked against a brute-force edit distance over a dictionary held in a real
// transducer map: whole-key and prefix modes, with and without transposition, multibyte characters.

#include "platform/automata/levenshtein.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "platform/automata/utf8_decode.hpp"
#include "platform/fst/tests/fst_test_support.hpp"

namespace plat::automata {
namespace {

// Restricted edit distance (adjacent transposition as one edit when asked), over characters.
int edit_distance(const std::u32string& a, const std::u32string& b, bool transposition) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    uint8_t bytes[4];
    int n = encode_utf8(c, bytes);
    out.append(reinterpret_cast<const char*>(bytes), n);
  }
  return out;
}

// The oracle: does `key` match `query` within `distance` (or, with `prefix`, does a prefix of it)?
bool oracle(const std::u32string& key, const std::u32string& query, int distance, bool transposition, bool prefix) {
  if (!prefix) return edit_distance(key, query, transposition) <= distance;
  for (size_t len = 0; len <= key.size(); ++len)
    if (edit_distance(key.substr(0, len), query, transposition) <= distance) return true;
  return false;
}

std::shared_ptr<const LevenshteinDfa> build(const std::string& text, int distance, bool transposition, bool prefix) {
  auto dfa = LevenshteinBuilder(static_cast<uint8_t>(distance), transposition).build_dfa(text, prefix);
  EXPECT_TRUE(dfa) << dfa.error().message();
  return *dfa;
}

std::set<std::string> search(const fst::Map& map, std::shared_ptr<const LevenshteinDfa> dfa) {
  std::set<std::string> out;
  for (auto& [key, value] : fst::testing::drain(map.search(std::move(dfa)).into_stream())) out.insert(key);
  return out;
}

// Random words over a small alphabet that mixes one-, two-, three- and four-byte characters, so that
// near misses are common.
std::u32string random_word(std::mt19937_64& rng, size_t max_len) {
  static constexpr char32_t kAlphabet[] = {U'a', U'b', U'c', U'é', U'日', U'😀'};
  std::u32string word(rng() % (max_len + 1), U'a');
  for (char32_t& c : word) c = kAlphabet[rng() % std::size(kAlphabet)];
  return word;
}

TEST(LevenshteinTest, MatchesBruteForceOverARandomDictionary) {
  std::mt19937_64 rng(20);
  std::map<std::string, uint64_t> entries;
  std::vector<std::u32string> words;
  while (entries.size() < 1500) {
    std::u32string word = random_word(rng, 7);
    if (entries.emplace(utf8(word), entries.size()).second) words.push_back(word);
  }
  fst::Map map = fst::testing::build_map(entries);

  std::vector<std::u32string> queries = {U"", U"a", U"ab", U"abc", U"日😀", U"éé日a", U"cabbac"};
  for (int i = 0; i < 12; ++i) queries.push_back(random_word(rng, 6));
  for (const auto& query : queries) {
    for (int distance = 0; distance <= 2; ++distance) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          std::set<std::string> expected;
          for (const auto& word : words)
            if (oracle(word, query, distance, transposition, prefix)) expected.insert(utf8(word));
          auto dfa = build(utf8(query), distance, transposition, prefix);
          EXPECT_EQ(search(map, dfa), expected) << "query " << utf8(query) << " distance " << distance
                                                << " transposition " << transposition << " prefix " << prefix;
          if (!prefix) {
            // The distance the automaton reports at the end of a key is the capped edit distance.
            for (size_t w = 0; w < words.size(); w += 37) {
              auto state = dfa->initial_state();
              for (char c : utf8(words[w])) state = dfa->next_state(state, static_cast<uint8_t>(c));
              EXPECT_EQ(dfa->distance(state), std::min(edit_distance(words[w], query, transposition), distance + 1));
            }
          }
        }
      }
    }
  }
}

TEST(LevenshteinTest, TabledCases) {
  struct Case {
    const char* query;
    const char* key;
    int distance;
    bool transposition;
    bool prefix;
    bool match;
  };
  const Case cases[] = {
      {"abcd", "abcd", 0, false, false, true},
      {"abcd", "abce", 0, false, false, false},
      {"abcd", "abcdxyz", 0, false, true, true},   // distance 0 prefix: every key starting with the text
      {"abcd", "abxd", 1, false, false, true},
      {"abcd", "acbd", 1, false, false, false},    // a transposition is two edits without the flag
      {"abcd", "acbd", 1, true, false, true},      // and one with it
      {"abcd", "badc", 2, true, false, true},
      {"abcd", "badc", 2, false, false, false},
      {"ca", "abc", 2, true, false, false},        // restricted: a transposed pair is not edited again
      {"héllo", "hello", 1, false, false, true},   // one character, two bytes: one edit
      {"日本語", "日本", 1, false, false, true},
      {"日本語", "日本人", 1, false, false, true},
      {"😀", "", 1, false, false, true},
      {"😀", "ab", 1, false, false, false},
      {"", "ab", 2, false, false, true},
      {"", "abc", 2, false, false, false},
      {"", "anything", 0, false, true, true},
      {"fuzzy", "fuzy", 1, false, false, true},
      {"fuzzy", "fzuzy", 1, true, false, true},
      {"fuzzy", "fuzzier", 2, false, true, true},  // "fuzzi" is one edit away
      {"fuzzy", "xxfuzzy", 1, false, true, false},
  };
  for (const auto& c : cases) {
    auto dfa = build(c.query, c.distance, c.transposition, c.prefix);
    EXPECT_EQ(dfa->is_match(c.key), c.match) << c.query << " / " << c.key << " d=" << c.distance
                                             << " t=" << c.transposition << " p=" << c.prefix;
  }
}

TEST(LevenshteinTest, IllFormedKeysNeverMatch) {
  // Each key would be within one edit of "ab" if its bad bytes were read as one character.
  auto dfa = build("ab", 1, true, false);
  for (std::string key : {"ab\xff", "a\xc3", "\xc0\x81" "ab", "ab\xed\xa0\x80", "a\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(dfa->is_match(key)) << testing::PrintToString(key);
  EXPECT_TRUE(dfa->is_match("a\xc3\xa9"));  // a well-formed "aé"
  // In prefix mode, once a prefix matched every continuation does, whatever its bytes.
  EXPECT_TRUE(build("ab", 0, false, true)->is_match("ab\xff\xfe"));

  auto bad = LevenshteinBuilder(1, false).build_dfa("a\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
}

TEST(LevenshteinTest, LongTextsBuildSmallAutomata) {
  // The state count grows with the text's length, not with its square.
  std::string text;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
  auto dfa = build(text, 2, true, false);
  EXPECT_LT(dfa->num_states(), 5000u * 64);
  std::string edited = text;
  edited.erase(100, 1);
  std::swap(edited[2000], edited[2001]);
  EXPECT_TRUE(dfa->is_match(edited));
  edited[3000] = edited[3000] == 'z' ? 'y' : 'z';
  EXPECT_FALSE(dfa->is_match(edited));
}

}  // namespace
}  // namespace plat::automata
