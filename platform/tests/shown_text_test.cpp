#include "platform/text/shown_text.hpp"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(ShownText, EscapesEveryCharacterThatCouldBreakOrRestyleALine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text, caf\xC3\xA9 and C:\\Users\\me", "plain text, caf\xC3\xA9 and C:\\Users\\me"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7F"},
      // C1 controls (U+0085 next line, U+009B control sequence introducer), line and paragraph
      // separators, a right-to-left override and an isolate.
      {"\xC2\x85\xC2\x9B", "\\u0085\\u009B"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\xAE" "abc\xE2\x81\xA6", "\\u202Eabc\\u2066"},
      // Bytes that are not UTF-8: a stray continuation byte, an overlong form, a cut sequence.
      {"x\x80y\xC0\xAFz\xE2\x82", "x\\x80y\\xC0\\xAFz\\xE2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_text(c.in), c.out) << c.in;
}

TEST(ShownText, CutsAtTheLimitOnACharacterBoundaryWithAMark) {
  EXPECT_EQ(shown_text("abcdef", 6), "abcdef");
  EXPECT_EQ(shown_text("abcdefg", 6), "abcdef [cut: 7 bytes in all]");
  // The limit counts the escaped form; an escape or a character that would cross it is left out whole.
  EXPECT_EQ(shown_text("abcd\nef", 5), "abcd [cut: 7 bytes in all]");
  EXPECT_EQ(shown_text("abcd\xC3\xA9", 5), "abcd [cut: 6 bytes in all]");
  const std::string huge(2 << 20, 'x');
  const std::string shown = shown_text(huge);
  EXPECT_EQ(shown.size(), kShownLineLimit + std::string(" [cut: 2097152 bytes in all]").size());
}

TEST(ShownText, LinesKeepTheirOwnLineFeedsAndAreCutOneByOne) {
  EXPECT_EQ(shown_lines("Error: x\n\nCaused by:\n    \x1b]0;title\x07"),
            "Error: x\n\nCaused by:\n    \\x1B]0;title\\x07");
  EXPECT_EQ(shown_lines("abcdefg\nab\r\n", 4),
            "abcd [cut: 7 bytes in all]\nab\\r\n");
}

}  // namespace
}  // namespace plat
