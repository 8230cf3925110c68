/*
 * Brings an account to a logged-in state with a known TOTP secret, printing each step to the
 * console. A stored account only logs in again; an unknown one is signed up, logged in, enrolled
 * for TOTP, verified and then saved, in that order, since each step needs what the one before
 * produced. An address the server already knows is not a failure at sign-up but carries on to the
 * login with the new password.
 */
#include "tidewright/src/auth/user_management.hpp"

#include <fmt/format.h>

#include "platform/text/shown_text.hpp"

#include "tidewright/src/auth/auth_requests.hpp"
#include "tidewright/src/auth/json_answer.hpp"
#include "tidewright/src/auth/login_retry.hpp"
#include "tidewright/src/auth/password.hpp"
#include "tidewright/src/auth/totp.hpp"

namespace tw {

namespace {

// Flushed line by line so that a step is visible before the network call that follows it.
void say(const AuthConsole& console, const std::string& line) { *console.out << line << '\n' << std::flush; }

// Registers the account; the error text decides whether the server already knows the address.
plat::Status sign_up(HttpClient& client, const std::string& base_url, const std::string& email,
                     const std::string& password) {
  // The token is fetched right before the sign-up that uses it; the later login does not share it.
  auto csrf = fetch_csrf_token(client, base_url);
  if (!csrf) return plat::fail(csrf.error());
  auto resp = send_signup(client, base_url, email, password, *csrf);
  if (!resp) return plat::fail(resp.error());
  if (!resp->success()) return plat::fail("Registration failed: " + resp->quoted_body());
  auto json = parse_answer(resp->body);
  if (!json) return plat::fail(json.error());
  // A successful HTTP status is not enough, as the server can refuse in the body of such an
  // answer. The answer text goes into the error because `says_email_exists` searches it
  // afterwards.
  if (!success_is_true(*json)) return plat::fail("Registration failed: " + compact_answer_text(resp->body));
  return {};
}

// Matches case-sensitive fragments in the whole error chain. Errors from `sign_up` must therefore
// keep the server's wording, or a known address would end the run as a plain registration failure.
bool says_email_exists(std::string_view m) {
  return m.find("EMAIL_EXISTS") != std::string_view::npos ||
         m.find("Email already registered") != std::string_view::npos ||
         m.find("already in use") != std::string_view::npos;
}

plat::Result<UserState> log_in_stored(HttpClient& client, const std::string& base_url, const std::string& email,
                                      UserState state, const AuthConsole& console) {
  say(console, "  User already registered (loaded from disk)");
  say(console, fmt::format("  Email: {}", email));
  auto cookie = login_with_retry(client, base_url, email, state.password, console);
  // The cause goes to the error stream together with the advice, while the returned error carries
  // only the short form. There is no fallback to sign-up here.
  if (!cookie) {
    *console.err << fmt::format("\n  \u2717 Login failed for existing user: {}\n\n",
                                plat::shown_text(cookie.error().chain()))
                 << "  This usually means the Vesperline server was reset.\n"
                 << "  Run 'tidewright cleanup' to clear old state, then retry setup.\n"
                 << std::flush;
    return plat::fail(fmt::format("Login failed for existing user '{}'. Run 'tidewright cleanup' first.", email));
  }
  say(console, "   \u2713 Login verified");
  // The loaded state has no usable cookie, so the one from this login is filled in for the caller;
  // the state is not saved again.
  state.session_cookie = std::move(*cookie);
  return state;
}

}  // namespace

plat::Result<UserState> ensure_account(HttpClient& client, const std::string& base_url, const std::string& email,
                                       const AuthConsole& console) {
  // Three outcomes: an unreadable state ends the run, so that it is not mistaken for a new
  // account; a stored one takes the login path; an empty optional means the address is new to this
  // machine.
  auto stored = load_user_state(email);
  if (!stored) return plat::fail(stored.error());
  if (*stored) return log_in_stored(client, base_url, email, std::move(**stored), console);

  auto password = generate_password();
  if (!password) return plat::fail(password.error());
  say(console, fmt::format("  Registering new user: {}", email));
  say(console, "  \u2192 Registering...");

  bool existing = false;
  // `st` stays in scope for the else branches, which need its error to tell a known address from a
  // real failure.
  if (auto st = sign_up(client, base_url, email, *password); st) {
    say(console, "   \u2713 Registration complete");
  } else if (says_email_exists(st.error().chain())) {
    say(console, "   \u2139 User already exists in database, will login instead");
    existing = true;
  } else {
    return plat::fail(st.error());
  }

  say(console, "   \u2192 Logging in...");
  auto cookie = login_with_retry(client, base_url, email, *password, console);
  if (!cookie) {
    // For a new account the login error stands by itself. For a known address the password was
    // generated moments ago and the account has another one, so the message explains how to start
    // over and adds the original error at the end.
    if (!existing) return plat::fail(cookie.error());
    return plat::fail(fmt::format(
        "Login failed for existing user '{}'. The user exists in the database but credentials don't match.\n"
        "This usually happens when a previous test run failed mid-registration.\n\n"
        "To fix this, you need to delete the user from the database:\n"
        "1. Connect to PostgreSQL: psql -U vesperline -d vesperline_auth\n"
        "2. Delete the user: DELETE FROM users WHERE email = '{}';\n"
        "3. Re-run the test\n\n"
        "Original error: {}",
        email, email, cookie.error().chain()));
  }
  say(console, "   \u2713 Logged in successfully");

  plat::Result<std::string> secret;
  // Both branches make the same enrollment request and differ in how they report: for a known
  // address a refusal is explained by an earlier enrollment, whose secret cannot be fetched again.
  if (existing) {
    say(console, "   \u26A0 User already has MFA enrolled - you may need to provide the secret manually");
    say(console, "   \u2192 Attempting MFA enrollment (may fail if already enrolled)...");
    secret = enroll_totp(client, base_url, *cookie);
    if (!secret) {
      return plat::fail(fmt::format(
          "User already exists with MFA enrolled. Cannot retrieve MFA secret. Please delete "
          "test-data/e2e-ducklake/{}.json and the user from the database, or provide the MFA secret. Error: {}",
          email, secret.error().chain()));
    }
  } else {
    say(console, "   \u2192 Enrolling TOTP MFA...");
    secret = enroll_totp(client, base_url, *cookie);
    if (!secret) return plat::fail(secret.error());
  }
  say(console, "   \u2713 TOTP MFA enrolled");

  say(console, "   \u2192 Verifying MFA enrollment...");
  // Computing a code from the received secret and having the server accept it shows that both
  // sides hold the same secret before it is stored.
  auto code = totp_code(*secret);
  if (!code) return plat::fail(code.error());
  if (auto st = verify_totp_enrollment(client, base_url, *cookie, *code, *secret); !st) return plat::fail(st.error());
  say(console, "   \u2713 MFA enrollment verified and stored");

  // Cookie, secret and password are moved out here, so this has to follow the last request that
  // uses them. Nothing is saved before verification: a run that fails earlier leaves no stored
  // account, and the next one starts with sign-up again.
  UserState state{email, std::move(*cookie), std::move(*secret), {}, std::move(*password)};
  if (auto st = save_user_state(email, state); !st) return plat::fail(st.error());
  say(console, "   \u2713 User state saved to disk");
  say(console, fmt::format("\u2705 {} setup complete", email));
  say(console, fmt::format("   Email: {}", email));
  return state;
}

}  // namespace tw
