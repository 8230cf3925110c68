/*
 * Checks a facet in three forms: slash-separated text, the encoded string in which a zero byte
 * parts the segments, and the token stream made from that string. Text enters through
 * Facet::from_text, the encoded form feeds the stream, and to_path_string leads back to text. A
 * backslash keeps the slash after it from ending a segment, so /a\/b is the single segment a/b.
 */
#include "quarrix/src/schema/facet.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/tokenizer/facet_token_stream.hpp"

namespace quarrix {
namespace {

using namespace std::string_literals;

std::vector<std::string> tokens_of(const Facet& facet) {
  FacetTokenStream stream(facet.encoded_str());
  std::vector<std::string> out;
  while (stream.advance()) out.push_back(stream.token().text);
  // An exhausted stream must keep answering false when it is asked again.
  EXPECT_FALSE(stream.advance());
  return out;
}

TEST(Facet, TextParsesToEncodedFormAndAncestorTokens) {
  struct Case {
    std::string text;
    std::string encoded;
    std::vector<std::string> tokens;
  };
  // The s suffix keeps embedded zero bytes; without it "a\0b" would be cut to "a" on conversion to
  // std::string.
  const std::vector<Case> cases = {
      {"/", "", {""}},
      {"/a", "a", {"", "a"}},
      {"/a/b/c", "a\0b\0c"s, {"", "a", "a\0b"s, "a\0b\0c"s}},
      {"/a\\/b", "a/b", {"", "a/b"}},
      {"//a", "\0a"s, {"", "\0a"s}},  // the empty first segment gives no token of its own
      {"/a/", "a\0"s, {"", "a", "a\0"s}},
      {"/a\\", "a", {"", "a"}},  // a lone trailing backslash disappears
  };
  for (const auto& c : cases) {
    auto facet = Facet::from_text(c.text);
    ASSERT_TRUE(facet.has_value()) << c.text;
    EXPECT_EQ(facet->encoded_str(), c.encoded) << c.text;
    EXPECT_EQ(tokens_of(*facet), c.tokens) << c.text;
  }
}

TEST(Facet, TextWithoutLeadingSlashIsRefused) {
  for (const std::string text : {"a/b", ""}) {
    auto facet = Facet::from_text(text);
    ASSERT_FALSE(facet.has_value());
    EXPECT_EQ(facet.error().text, text);
    EXPECT_EQ(facet.error().message(), "Failed to parse the facet string: '" + text + "'");
  }
}

TEST(Facet, DisplayEscapesSlashAndBackslashSoTheTextRoundTrips) {
  for (const std::string text : {"/", "/a/b", "/a\\/b", "/back\\\\slash/x", "//a", "/a/"}) {
    auto facet = Facet::from_text(text);
    ASSERT_TRUE(facet.has_value());
    EXPECT_EQ(facet->to_path_string(), text);
    EXPECT_EQ(Facet::from_text(facet->to_path_string()), facet);
  }
  EXPECT_EQ(Facet::from_text("/a\\/b/c")->to_string(), "Facet(/a\\/b/c)");
  EXPECT_EQ(Facet::from_text("/a\\\\b")->to_string(), "Facet(/a\\\\b)");
}

TEST(Facet, TokenStreamOnlyAppendsToTheTokenText) {
  Token start;
  start.position = 7;
  start.text = "pre";
  const auto facet = *Facet::from_text("/x/y");
  FacetTokenStream stream(facet.encoded_str(), start);
  std::vector<std::string> texts;
  while (stream.advance()) {
    texts.push_back(stream.token().text);
    EXPECT_EQ(stream.token().position, 7u);
  }
  // The root token adds nothing, so the starting text pre comes out first; then x gives prex, and
  // a zero byte plus y gives the last text.
  EXPECT_EQ(texts, (std::vector<std::string>{"pre", "prex", "prex\0y"s}));
}

}  // namespace
}  // namespace quarrix
