/*
 * Generates 200 passwords and checks length, allowed characters and the minimum of two digits and
 * two specials on each, then uniqueness and alphabet coverage over the whole batch.
 */
#include <gtest/gtest.h>

#include <set>

#include "tidewright/src/auth/password.hpp"

namespace {

TEST(Password, ThirtySixCharactersWithDigitsAndSpecials) {
  ASSERT_EQ(tw::password_alphabet().size(), 76u);
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    auto pw = tw::generate_password();
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 36u);
    int digits = 0, specials = 0;
    for (char c : *pw) {
      ASSERT_NE(tw::password_alphabet().find(c), std::string_view::npos) << c;
      digits += tw::PASSWORD_DIGITS.find(c) != std::string_view::npos;
      specials += tw::PASSWORD_SPECIALS.find(c) != std::string_view::npos;
      used.insert(c);
    }
    EXPECT_GE(digits, 2);
    EXPECT_GE(specials, 2);
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 200 * 36 draws reach every one of the 76 characters.
  EXPECT_EQ(used.size(), 76u);
}

}  // namespace
