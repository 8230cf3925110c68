#include "platform/text/unicode_space.hpp"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(UnicodeSpace, TrimsWhiteSpaceOfEveryWidthAtBothEnds) {
  EXPECT_EQ(trim_unicode_white_space(" \t{\"a\":1}\r\n"), "{\"a\":1}");
  // U+00A0, U+2003 and U+3000 around the text; an inner space stays.
  EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\xE2\x80\x83x y\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \n "), "");
  // A non-space multi-byte character at the end is kept whole.
  EXPECT_EQ(trim_unicode_white_space("caf\xC3\xA9 "), "caf\xC3\xA9");
  // U+200B (zero width space) has no White_Space property.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // Ill-formed bytes stop the trim instead of being misread.
  EXPECT_EQ(trim_unicode_white_space("x\xA0 "), "x\xA0");
}

}  // namespace
}  // namespace plat
