/*
 * Checks the TOTP code against published vectors, the strictness of the base32 decoding in front
 * of it, and the wait for a new code. The waiting test runs on a simulated clock, so no real time
 * passes.
 */
#include <gtest/gtest.h>

#include "tidewright/src/auth/base32.hpp"
#include "tidewright/src/auth/totp.hpp"

namespace {

// The SHA-512 seed of the RFC 6238 test vectors (64 bytes).
const std::string kSeed = "1234567890123456789012345678901234567890123456789012345678901234";

TEST(Totp, ReproducesRfc6238Sha512Vectors) {
  const std::string secret = tw::encode_base32(kSeed);
  struct Vector { std::int64_t time; const char* code; };
  const Vector vectors[] = {
      {59, "90693936"},         {1111111109, "25091201"}, {1111111111, "99943326"},
      {1234567890, "93441116"}, {2000000000, "38618901"}, {20000000000, "47863826"},
  };
  for (const auto& v : vectors) {
    auto code = tw::totp_code_at(secret, v.time);
    ASSERT_TRUE(code) << code.error().message();
    // The published codes have eight digits. Six-digit codes are the same number modulo a smaller
    // power of ten, so they equal the last six: "90693936" becomes "693936".
    EXPECT_EQ(*code, std::string(v.code).substr(2)) << v.time;
  }
}

TEST(Totp, RefusesSecretsThatAreNotStrictBase32) {
  const std::string valid = tw::encode_base32("hello!");  // 10 symbols
  ASSERT_TRUE(tw::totp_code_at(valid, 0));
  std::string lower = valid;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower case, padding and blanks are refused, as are the lengths 1, 3 and 6, which leave five or
  // more spare bits. "ABCDEFG1" has a valid length, but '1' is not a base32 symbol.
  const std::string bad[] = {
      lower, valid + "======", "JBSW Y3DP", "A", "ABC", "ABCDEF", "ABCDEFG1",
      "AB",  // 10 bits for one byte: the two spare bits of 'B' are not zero
  };
  for (const auto& s : bad) {
    auto code = tw::totp_code_at(s, 0);
    ASSERT_FALSE(code) << s;
    EXPECT_EQ(code.error().message(), "Invalid base32 secret");
  }
  // Two symbols carry 10 bits: one zero byte and two spare bits that are zero, as required. The
  // explicit length keeps the NUL byte in the expected string.
  EXPECT_EQ(tw::decode_base32("AA"), std::string(1, '\0'));
  EXPECT_EQ(tw::decode_base32(tw::encode_base32(kSeed)), kSeed);
}

TEST(Totp, FreshCodeArrivesAtTheNextStep) {
  const std::string secret = tw::encode_base32(kSeed);
  struct Case { std::int64_t start; int sleeps; };
  // One second before a boundary: one pause. Just after one: thirty.
  for (const Case c : {Case{59, 1}, Case{60, 30}, Case{89, 1}}) {
    std::int64_t now = c.start;
    int sleeps = 0;
    tw::TotpClock clock{[&] { return now; }, [&](std::chrono::seconds s) { now += s.count(); ++sleeps; }};
    auto code = tw::wait_for_fresh_code(secret, clock);
    ASSERT_TRUE(code);
    EXPECT_EQ(sleeps, c.sleeps) << c.start;
    EXPECT_EQ(*code, *tw::totp_code_at(secret, now));
    EXPECT_NE(*code, *tw::totp_code_at(secret, c.start));
  }
  // A bad secret must be reported before any pause, so this clock fails the test when asked to
  // sleep.
  tw::TotpClock never{[] { return 0; }, [](std::chrono::seconds) { FAIL(); }};
  EXPECT_EQ(tw::wait_for_fresh_code("abc", never).error().message(), "Invalid base32 secret");
}

}  // namespace
