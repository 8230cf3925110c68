/*
 * Builds a random password from OpenSSL's generator. generate_password first places the guaranteed
 * digits and specials, then fills up from the whole alphabet and shuffles; each draw goes through
 * uniform_below, and a generator failure abandons the password.
 */
#include "tidewright/src/auth/password.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <utility>

namespace tw {

namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()_+-=";
static_assert(kAlphabet.size() == 76);

// A number drawn uniformly from [0, bound) for bound <= 256: bytes at or above the largest multiple
// of `bound` are drawn again, so no value is favoured.
plat::Result<std::size_t> uniform_below(std::size_t bound) {
  // bound must not be 0. For 76 the limit is 256 - 28 = 228, three full rounds of 76, so bytes 228
  // to 255 are redrawn.
  const unsigned limit = 256u - (256u % static_cast<unsigned>(bound));
  for (;;) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return plat::fail("The secure random generator failed");
    if (b < limit) return static_cast<std::size_t>(b % bound);
  }
}

plat::Status append_from(std::string& out, std::string_view chars) {
  auto i = uniform_below(chars.size());
  if (!i) return plat::fail(i.error());
  out.push_back(chars[*i]);
  return {};
}

}  // namespace

std::string_view password_alphabet() { return kAlphabet; }

plat::Result<std::string> generate_password() {
  std::string pw;
  pw.reserve(PASSWORD_LENGTH);
  for (int i = 0; i < 2; ++i) {
    if (auto st = append_from(pw, PASSWORD_DIGITS); !st) return plat::fail(st.error());
    if (auto st = append_from(pw, PASSWORD_SPECIALS); !st) return plat::fail(st.error());
  }
  while (pw.size() < PASSWORD_LENGTH) {
    if (auto st = append_from(pw, kAlphabet); !st) return plat::fail(st.error());
  }
  // A Fisher-Yates shuffle from index 35 down to 1. Without it the first four characters would
  // always alternate digit, special, digit, special.
  for (std::size_t i = PASSWORD_LENGTH - 1; i >= 1; --i) {
    auto j = uniform_below(i + 1);
    if (!j) return plat::fail(j.error());
    std::swap(pw[i], pw[*j]);
  }
  return pw;
}

}  // namespace tw
