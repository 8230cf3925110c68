#pragma once
// Logging in: one attempt (CSRF token, then the login request), and up to four attempts with pauses
// of 2, 4 and 8 seconds when the server signals rate limiting.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "tidewright/src/auth/auth_console.hpp"
#include "tidewright/src/auth/http_client.hpp"

namespace tw {

inline constexpr int LOGIN_ATTEMPTS = 4;

// One attempt: the session cookie (the first set-cookie header, as received), or the attempt's error.
plat::Result<std::string> login_once(HttpClient& client, const std::string& base_url, const std::string& email,
                                     const std::string& password);

// True when a failed attempt's text says the server was rate limiting.
bool is_retryable_login_error(std::string_view message);

// Up to four attempts; before attempt n (1..3) a notice on the error stream and a pause of 2^n s.
plat::Result<std::string> login_with_retry(HttpClient& client, const std::string& base_url, const std::string& email,
                                           const std::string& password, const AuthConsole& console = {});

}  // namespace tw
