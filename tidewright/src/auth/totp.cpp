/*
 * Computes six-digit TOTP codes: the decoded secret keys an HMAC-SHA-512 over the number of the
 * current 30-second step, and four bytes of the result become the code. The functions that need
 * the current time read it from a `TotpClock` and pass it to `totp_code_at`, which depends on its
 * arguments alone.
 */
#include "tidewright/src/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <thread>

#include <fmt/format.h>

#include "tidewright/src/auth/base32.hpp"

namespace tw {

plat::Result<std::string> totp_code_at(std::string_view base32_secret, std::int64_t unix_seconds) {
  const auto key = decode_base32(base32_secret);
  if (!key) return plat::fail("Invalid base32 secret", plat::ErrorKind::InvalidInput);
  const auto counter = static_cast<std::uint64_t>(unix_seconds / TOTP_STEP_SECONDS);
  std::array<unsigned char, 8> message{};
  // Writes the counter with its highest byte first, whatever the machine's byte order: second 59
  // is step 1, giving seven zero bytes and then 1.
  for (int i = 0; i < 8; ++i) message[7 - i] = static_cast<unsigned char>(counter >> (8 * i));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const auto* key_data = key->empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key->data());
  if (HMAC(EVP_sha512(), key_data, static_cast<int>(key->size()), message.data(), message.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != 64) {
    return plat::fail("HMAC-SHA-512 failed");
  }
  // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, well inside the 64.
  const unsigned offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                              static_cast<std::uint32_t>(mac[offset + 3]);
  // Leading zeros belong to the code: 42 becomes "000042".
  return fmt::format("{:06}", value % 1000000u);
}

TotpClock system_totp_clock() {
  return TotpClock{
      [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      },
      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
  };
}

plat::Result<std::string> totp_code(std::string_view base32_secret) {
  return totp_code_at(base32_secret, system_totp_clock().now_seconds());
}

plat::Result<std::string> wait_for_fresh_code(std::string_view base32_secret, const TotpClock& clock) {
  auto first = totp_code_at(base32_secret, clock.now_seconds());
  if (!first) return first;
  for (;;) {
    // Codes are compared instead of step numbers, so the loop ends at the first poll that yields a
    // different code.
    clock.sleep(std::chrono::seconds(1));
    auto next = totp_code_at(base32_secret, clock.now_seconds());
    if (!next) return next;
    if (*next != *first) return next;
  }
}

}  // namespace tw
