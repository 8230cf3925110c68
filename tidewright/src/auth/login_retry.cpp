/*
 * Obtains a session cookie by logging in, trying again when the failure looks like rate limiting.
 * login_with_retry runs login_once, which fetches a new CSRF token for each attempt, and passes
 * the text of a failure to is_retryable_login_error. The wording of the errors therefore steers
 * the retries, and changing a message can change which failures are repeated.
 */
#include "tidewright/src/auth/login_retry.hpp"

#include <fmt/format.h>

#include "platform/text/shown_text.hpp"
#include "tidewright/src/auth/auth_requests.hpp"
#include "tidewright/src/auth/json_answer.hpp"

namespace tw {

namespace {
// Visible ASCII and tabs only, as a header value must be to be sent back.
bool is_header_text(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}
}  // namespace

plat::Result<std::string> login_once(HttpClient& client, const std::string& base_url, const std::string& email,
                                     const std::string& password) {
  auto csrf = fetch_csrf_token(client, base_url);
  if (!csrf) return plat::fail(csrf.error());
  auto resp = send_login(client, base_url, email, password, *csrf);
  if (!resp) return plat::fail(resp.error());
  // Checked before the status, so a refusal that sets no cookie, such as a bare 429, gets the "No
  // session cookie" text that counts as retryable.
  if (resp->set_cookies.empty() || !is_header_text(resp->set_cookies.front())) {
    return plat::fail("No session cookie in login response");
  }
  std::string cookie = resp->set_cookies.front();
  if (!resp->success()) return plat::fail("Login failed: " + resp->quoted_body());
  auto json = parse_answer(resp->body);
  if (!json) return plat::fail(json.error());
  // A 2xx status is not enough: the body must also report success.
  if (success_is_true(*json)) return cookie;
  const auto error = string_member(*json, "error");
  return plat::fail("Login failed: " + (error ? plat::shown_text(*error, plat::kQuotedTextLimit) : "Unknown error"));
}

// The search is case-sensitive and matches anywhere in the text.
bool is_retryable_login_error(std::string_view m) {
  return m.find("rate") != std::string_view::npos || m.find("Too many") != std::string_view::npos ||
         m.find("No session cookie") != std::string_view::npos || m.find("429") != std::string_view::npos;
}

plat::Result<std::string> login_with_retry(HttpClient& client, const std::string& base_url, const std::string& email,
                                           const std::string& password, const AuthConsole& console) {
  plat::Error last;
  for (int attempt = 0; attempt < LOGIN_ATTEMPTS; ++attempt) {
    if (attempt > 0) {
      const auto pause = std::chrono::seconds(1LL << attempt);
      *console.err << fmt::format("   \u23F3 Login retry {} for {} (backoff {}s)\n", attempt, email, pause.count())
                   << std::flush;
      console.pause(pause);
    }
    auto cookie = login_once(client, base_url, email, password);
    if (cookie) return cookie;
    last = cookie.error();
    // The whole chain is searched, so a telling phrase in an inner error counts too. Other
    // failures end the loop at once, without a pause.
    if (!is_retryable_login_error(last.chain())) return plat::fail(last);
  }
  return plat::fail(last);
}

}  // namespace tw
