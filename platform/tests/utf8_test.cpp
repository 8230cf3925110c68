/*
 * Checks truncation, validation, lossy repair and error texts of the UTF-8 helpers on small
 * hand-made byte strings, ill-formed ones included.
 */
#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

using namespace plat;

TEST(Utf8, TruncateStopsAtCharacterBoundary) {
  // Characters end at bytes 2, 4, 7 and 11 after the two letters' own ends, so a limit of 6 falls
  // inside the third group and gives back 4 bytes.
  const std::string text = "ab\u00e9\u20ac\U0001F600";  // 2 + 2 + 3 + 4 bytes
  struct Case { std::size_t max; std::string_view want; };
  const Case cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\u00e9"}, {6, "ab\u00e9"}, {7, "ab\u00e9\u20ac"},
      {10, "ab\u00e9\u20ac"}, {11, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(text, c.max), c.want) << c.max;
}

TEST(Utf8, ValidationRefusesIllFormedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0001F600"));
  // In order: overlong form, surrogate, value above U+10FFFF, cut sequence, impossible byte, stray
  // continuation.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Utf8, LossyReplacesEachMaximalBadPart) {
  // The literal is split because b is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\uFFFDx");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(Utf8, ErrorDescriptionNamesTheFirstFault) {
  struct Case { std::string text; std::optional<std::string> want; };
  const Case cases[] = {
      {"fine \u00e9", std::nullopt},
      {"", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"xy\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_description(c.text), c.want) << c.text;
}
