#pragma once
// TOTP codes: HMAC-SHA-512 over the 30-second step counted from the Unix epoch, six digits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

inline constexpr std::int64_t TOTP_STEP_SECONDS = 30;

// The code of `base32_secret` at `unix_seconds`; "Invalid base32 secret" for a secret that is not
// strict base32.
plat::Result<std::string> totp_code_at(std::string_view base32_secret, std::int64_t unix_seconds);

// The code of the current time.
plat::Result<std::string> totp_code(std::string_view base32_secret);

// Where the waiting code reads the time and sleeps; tests give a clock of their own.
struct TotpClock {
  std::function<std::int64_t()> now_seconds;
  std::function<void(std::chrono::seconds)> sleep;
};
TotpClock system_totp_clock();

// Waits (polling once a second) until the code differs from the current one and returns the new
// code: at the turn of the next 30-second step.
plat::Result<std::string> wait_for_fresh_code(std::string_view base32_secret,
                                              const TotpClock& clock = system_totp_clock());

}  // namespace tw
