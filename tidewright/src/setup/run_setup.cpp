/*
 * Leads the user through setup on the console, from the server addresses to saved credentials and
 * installed hooks. Dialogue keeps the answers as fields, and each step relies on those filled
 * before it: the addresses and certificate shape the HTTP client, the client makes the account and
 * its session, and the session is needed for the invite and the tokens. The first step that
 * returns an error ends the run, and what earlier steps saved stays. A refused invite or an empty
 * set of tokens is only shown, and the setup goes on.
 */
#include "tidewright/src/setup/run_setup.hpp"

#include <iostream>

#include <fmt/format.h>

#include "platform/fs/home.hpp"
#include "platform/term/colour.hpp"
#include "platform/text/shown_text.hpp"
#include "tidewright/src/auth/auth_requests.hpp"
#include "tidewright/src/auth/http_client.hpp"
#include "tidewright/src/auth/login_retry.hpp"
#include "tidewright/src/auth/server_url.hpp"
#include "tidewright/src/auth/user_management.hpp"
#include "tidewright/src/config/credentials.hpp"
#include "tidewright/src/config/paths.hpp"
#include "tidewright/src/hooks/claude_version.hpp"
#include "tidewright/src/hooks/installer.hpp"
#include "tidewright/src/setup/console_style.hpp"
#include "tidewright/src/setup/setup_answers.hpp"
#include "tidewright/src/setup/setup_config.hpp"
#include "tidewright/src/setup/setup_console.hpp"
#include "tidewright/src/setup/topic_tokens.hpp"

namespace tw {

namespace term = plat::term;

namespace {

// Used both for installing the hooks and for the message, so the user is told the port that was
// really set.
constexpr std::uint16_t kHooksPort = 9876;

// Leaves the calling function with the error if the status is bad. The expression is evaluated
// once, and do/while makes the macro a single statement, so it can stand under an if.
#define TRY_STATUS(expr)                         \
  do {                                           \
    if (auto st_ = (expr); !st_) return st_;     \
  } while (0)

// Declares `var` with the value moved out of the result, or leaves the function with its error. It
// expands to several statements in the caller's scope, so it cannot be the body of an if without
// braces, and a name can be used once per scope.
#define TRY_ASSIGN(var, expr)                              \
  auto var##_result = (expr);                              \
  if (!var##_result) return plat::fail(var##_result.error()); \
  auto var = std::move(*var##_result)

// One run of the setup; the fields start empty and are filled step by step, so the order in run()
// must be kept.
class Dialogue {
 public:
  // Keeps a reference to `io`, which must outlive the object, and dereferences both stream
  // pointers at once, so neither may be null.
  Dialogue(bool insecure, const SetupIo& io) : insecure_(insecure), io_(io), console_(*io.in, *io.out) {}

  plat::Status run() {
    console_.print(fmt::format("\n{}\n\n", term::bold_cyan("\u2501\u2501\u2501 tidewright setup \u2501\u2501\u2501")));
    TRY_STATUS(server_step());
    TRY_STATUS(certificate_step());
    TRY_STATUS(account_step());
    TRY_STATUS(mfa_step());
    TRY_STATUS(token_step());
    TRY_STATUS(save_step());
    TRY_STATUS(hooks_step());
    closing();
    // The console's own status is the result, so a bad one fails the run although the steps went
    // through.
    return console_.status();
  }

 private:
  void heading(std::string_view text) { console_.print(style::bold(text) + "\n"); }

  plat::Status server_step() {
    heading("Step 1/5: Server Configuration");
    TRY_ASSIGN(url, console_.prompt_line("  Vesperline server URL", "https://localhost:443"));
    // Checked before it is stored and before the next question, so a bad address ends the setup
    // early.
    TRY_STATUS(check_server_url(url));
    server_url_ = url;
    TRY_ASSIGN(pgwire, console_.prompt_line("  PGWire URL", "localhost:5432"));
    pgwire_ = parse_pgwire_address(pgwire);
    TRY_ASSIGN(flight, console_.prompt_line("  FlightRPC URL", "grpc://localhost:50051"));
    flight_url_ = flight;
    return console_.status();
  }

  plat::Status certificate_step() {
    console_.print("\n");
    heading("Step 2/5: TLS Certificate");
    std::string default_path;
    // Three cases: for a local server a certificate is looked for and offered as the default; for
    // a remote one with `insecure` the question comes without a default; for a remote one
    // otherwise it is not asked and no path is set.
    if (is_local_server(server_url_)) {
      if (auto found = find_ca_candidate()) {
        default_path = plat::path_text(*found);
        console_.print(fmt::format("  {} {}\n", term::green("Found:"), default_path));
      }
    } else if (!insecure_) {
      return console_.status();
    }
    TRY_ASSIGN(answer, console_.prompt_line("  CA cert path (Enter for system certs)", default_path));
    // An empty answer leaves the path unset, not set to an empty string, so later code sees that
    // no certificate was chosen.
    if (!answer.empty()) ca_cert_path_ = answer;
    return console_.status();
  }

  plat::Status account_step() {
    console_.print("\n");
    heading("Step 3/5: Account Setup");
    console_.print("  Password auto-generated. You don't need to remember it.\n\n");
    TRY_ASSIGN(email, console_.prompt_line("  Email address", ""));
    if (email.empty()) return plat::fail("Email is required", plat::ErrorKind::InvalidInput);
    email_ = email;
    // The client can only be built now because it needs the certificate answer.
    HttpClientOptions options;
    if (ca_cert_path_) options.ca_cert_path = std::filesystem::path(*ca_cert_path_);
    options.insecure = insecure_;
    TRY_ASSIGN(client, HttpClient::create(options));
    // Later steps dereference client_ without a check, so this step must have succeeded before
    // they run.
    client_ = std::move(client);
    TRY_ASSIGN(state, ensure_account(*client_, server_url_, email_, io_.auth));
    state_ = std::move(state);
    console_.print(fmt::format("  {} Credentials \u2192 {}\n", term::tick(), plat::path_text(user_state_dir())));
    return console_.status();
  }

  // Verifies the session with the current code, and once more with the next one when the server
  // refuses it; `announce` prints the waiting notice.
  plat::Status verify_session(bool announce) {
    TRY_ASSIGN(code, totp_code(state_.mfa_secret));
    // Any failure leads to the second attempt, and its error is dropped; the caller sees only the
    // outcome of the second.
    if (verify_totp_login(*client_, server_url_, state_.session_cookie, code)) return {};
    // Has no line break at either end, because it continues the "Verifying TOTP..." line.
    if (announce) console_.print(" waiting for fresh code...");
    TRY_ASSIGN(fresh, wait_for_fresh_code(state_.mfa_secret, io_.clock));
    return verify_totp_login(*client_, server_url_, state_.session_cookie, fresh);
  }

  plat::Status mfa_step() {
    console_.print("\n");
    heading("Step 4/5: MFA Verification");
    console_.print("  Verifying TOTP...");
    // The session must be verified before the invite and token requests below use its cookie.
    TRY_STATUS(verify_session(true));
    console_.print(fmt::format(" {}\n", term::tick()));

    TRY_ASSIGN(link, console_.prompt_line("\n  Invite link (Enter to skip)", ""));
    const std::string id = invitation_id(link);
    // Without an id there is nothing to accept, and the step ends normally with the session as it
    // is.
    if (id.empty()) return console_.status();
    console_.print("  Accepting invite...");
    auto resp = accept_invite(*client_, server_url_, state_.session_cookie, id);
    // An invite that fails does not end the setup: this branch is for a request without a
    // response, the next for a response that is not a success. Both go on to the tokens with the
    // old session.
    if (!resp) {
      console_.print(fmt::format(" {} {}\n", term::cross(), plat::shown_text(resp.error().chain())));
      return console_.status();
    }
    if (!resp->success()) {
      console_.print(fmt::format(" {} {}\n", term::cross(), resp->quoted_body()));
      return console_.status();
    }
    console_.print(fmt::format(" {}\n", term::green("\u2713 Accepted")));
    console_.print("  Refreshing session...");
    // After an accepted invite the session is replaced by a new login. From here on errors do end
    // the setup, unlike those of the invite itself.
    TRY_ASSIGN(cookie, login_with_retry(*client_, server_url_, email_, state_.password, io_.auth));
    state_.session_cookie = std::move(cookie);
    // Stored before it is verified, so the saved state holds the new cookie even if the check
    // below fails.
    TRY_STATUS(save_user_state(email_, state_));
    // The new cookie belongs to a new session, which needs its own code. No waiting notice is
    // printed this time.
    TRY_STATUS(verify_session(false));
    console_.print(fmt::format(" {}\n", term::green("\u2713 Refreshed")));
    return console_.status();
  }

  plat::Status token_step() {
    console_.print("\n");
    heading("Step 5/5: Ingestion Tokens");
    TRY_ASSIGN(outcome, create_topic_tokens(*client_, server_url_, state_.session_cookie, console_));
    tokens_ = std::move(outcome);
    // Having no tokens is not an error: the user gets advice, the configuration is still saved and
    // closing() shows a warning in place of the ready line.
    if (!tokens_.topic_tokens.empty()) {
      console_.print(fmt::format("\n  {} {} ingestion tokens created (valid 1 year).\n", term::tick(),
                                 tokens_.topic_tokens.size()));
    } else {
      console_.print(fmt::format("\n  {} {}\n", term::warn_mark(), term::yellow("No tokens created.")));
      console_.print("  Ensure:\n");
      console_.print(fmt::format("    1. Admin has run: {} (creates topics)\n", term::cyan("tidewright provision")));
      console_.print("    2. Admin shared catalog access with your account (invite)\n");
      console_.print(fmt::format("    3. Re-run: {}\n", term::cyan("tidewright setup")));
    }
    return console_.status();
  }

  // Gathers the answers and tokens into one Credentials object, from which both files are written.
  plat::Status save_step() {
    console_.print(fmt::format("\n{}\n", style::dim("Saving configuration...")));
    Credentials creds;
    creds.server_url = server_url_;
    creds.pgwire_host = pgwire_.host;
    creds.pgwire_port = pgwire_.port;
    creds.flight_url = flight_url_;
    creds.auth_token = tokens_.auth_token;
    creds.ca_cert_path = ca_cert_path_;
    // The fallback is the same name as DEFAULT_POLYTARN, which `tidewright provision` creates; the
    // two should change together.
    creds.catalog_name = tokens_.catalog_name.value_or("claude_lumen");
    creds.topic_tokens = tokens_.topic_tokens;
    // Written first: if this fails, the setup configuration is not touched.
    TRY_STATUS(save_credentials(creds));
    console_.print(fmt::format("  {} {}\n", style::dim("\u2192"), plat::path_text(credentials_path())));
    TRY_STATUS(save_setup_config(creds));
    console_.print(fmt::format("  {} {}\n", style::dim("\u2192"), plat::path_text(config_path())));
    return console_.status();
  }

  // Comes after saving, so an error here leaves the credentials and configuration in place.
  plat::Status hooks_step() {
    TRY_ASSIGN(install, console_.prompt_yes_no("\nInstall Claude Code hooks?", true));
    if (install) {
      // An older Claude Code ignores the whole settings file once it holds hooks of type "http".
      const auto claude = find_claude_version();
      // Has to pass before install_hooks changes anything. If no version was found and the check
      // lets that through, a notice is printed and the hooks are still installed.
      TRY_STATUS(check_http_hook_support(claude));
      if (!claude) console_.print(fmt::format("  {} {}\n", style::dim("\u2139"), unknown_claude_version_notice()));
      TRY_STATUS(install_hooks(kHooksPort));
      console_.print(fmt::format("  {} Hooks installed (port {}).\n", term::tick(), kHooksPort));
    } else {
      console_.print(fmt::format("  {} Run {} later.\n", style::dim("\u2192"), term::cyan("tidewright install")));
    }
    return console_.status();
  }

  // Reached only when no step returned an error, but possibly without tokens, hence the two
  // endings.
  void closing() {
    console_.print(fmt::format("\n{}\n\n", style::bold_green("\u2501\u2501\u2501 Setup complete \u2501\u2501\u2501")));
    if (!tokens_.topic_tokens.empty()) {
      console_.print(fmt::format("  {} Ready to stream data!\n", term::tick()));
    } else {
      console_.print(fmt::format("  {} No ingestion tokens yet. See steps above.\n", term::warn_mark()));
    }
    console_.print(fmt::format("\n  {}  tidewright start\n", term::cyan("\u25B6")));
    console_.print(fmt::format("  {}  tidewright status\n", style::dim("\u2139")));
    console_.print(fmt::format("  {}  tidewright --dry-run backfill\n\n", style::dim("\U0001F9EA")));
  }

  bool insecure_;
  const SetupIo& io_;
  SetupConsole console_;
  std::string server_url_;
  PgwireAddress pgwire_;
  std::string flight_url_;
  // Empty when no certificate was chosen; both the HTTP client and the saved credentials take it
  // from here.
  std::optional<std::string> ca_cert_path_;
  std::string email_;
  // Null until account_step has run, then shared by the steps that talk to the server.
  std::unique_ptr<HttpClient> client_;
  UserState state_;
  TokenOutcome tokens_;
};

}  // namespace

plat::Status run_setup(bool insecure, const SetupIo& io) { return Dialogue(insecure, io).run(); }

plat::Status run_setup(bool insecure) {
  // Lives until the run returns, as the Dialogue only refers to it.
  SetupIo io{&std::cin, &std::cout, AuthConsole{}};
  return run_setup(insecure, io);
}

}  // namespace tw
