#include <gtest/gtest.h>

#include <sstream>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/auth/auth_requests.hpp"
#include "tidewright/src/auth/base32.hpp"
#include "tidewright/src/auth/login_retry.hpp"
#include "tidewright/src/auth/totp.hpp"
#include "tidewright/src/auth/user_management.hpp"
#include "tidewright/src/auth/tests/auth_server.hpp"

using plat::testing::ScopedEnv;
using plat::testing::TempDir;
using tw::testing::AuthServer;

namespace {

// Starting the server means making certificates and launching Node, so the suite shares one
// instance through the static pointer. The remaining members belong to a single test.
class AuthPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new AuthServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    // A server without a port cannot be reset, so this check has to come first; the assertion ends
    // the set-up here.
    ASSERT_TRUE(server_->ready());
    server_->reset();
    auto c = tw::HttpClient::create({server_->ca_path(), false});
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
    console.out = &out;
    console.err = &err;
    // Backoff pauses are recorded instead of slept, which keeps the retry tests fast and lets them
    // compare the exact sequence of seconds.
    console.pause = [this](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); };
  }
  AuthServer& server() { return *server_; }
  std::string base() { return server_->base_url(); }

  static AuthServer* server_;
  // `home` must stay declared before `home_env`, whose initializer reads its path. With HOME
  // redirected and no session bus address, account state and secrets land in this temporary
  // directory and not in the developer's own keyring or files.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::unique_ptr<tw::HttpClient> client;
  std::ostringstream out, err;
  std::vector<int> pauses;
  tw::AuthConsole console;
};
AuthServer* AuthPeer::server_ = nullptr;

TEST_F(AuthPeer, TrustsTheChosenCaBesideTheSystemRootsAndChecksTheHost) {
  struct Case { std::optional<std::filesystem::path> ca; bool insecure; std::string host; bool ok; };
  const std::string port = base().substr(base().rfind(':'));
  const Case cases[] = {
      {server().ca_path(), false, "localhost", true},
      {server().ca_path(), false, "127.0.0.1", true},
      {std::nullopt, false, "localhost", false},         // system roots alone do not know the test CA
      {server().other_ca_path(), false, "localhost", false},
      {std::nullopt, true, "localhost", true},
      {server().ca_path(), false, "127.0.0.2", false},  // not a name the certificate holds
  };
  for (const auto& c : cases) {
    // Creating the client succeeds in each row, even with the wrong CA; trust and host name are
    // settled only when the request below connects.
    auto cl = tw::HttpClient::create({c.ca, c.insecure});
    ASSERT_TRUE(cl);
    auto r = (*cl)->get("https://" + c.host + port + "/auth/csrf");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.host << " " << (r ? "" : r.error().message());
  }
  // Unlike a CA that does not match, a CA file without a certificate, or one that is missing, is
  // refused when the client is created.
  const auto bad = home.path() / "not-a-cert.pem";
  ASSERT_TRUE(plat::write_file(bad, "hello"));
  auto refused = tw::HttpClient::create({bad, false});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("no PEM certificate"), std::string::npos);
  EXPECT_FALSE(tw::HttpClient::create({home.path() / "missing.pem", false}));
}

TEST_F(AuthPeer, LoginRetriesOnlyRateLimitAnswers) {
  server().add_user("dev@example.com", "pw-1");
  struct Case {
    nlohmann::json config;
    std::string error;  // empty: success
    std::vector<int> pauses;
  };
  // Four rate-limited answers use up the four tries, with pauses of 2, 4 and 8 seconds between
  // them and none after the last; two such answers leave the third try to succeed. A 401 is
  // retried only when its text speaks of a rate limit, and a cookie sent along with a refusal does
  // not turn it into a login. With status 200 the body's success flag still decides.
  const Case cases[] = {
      {{{"loginRateLimited", 4}}, "No session cookie in login response", {2, 4, 8}},
      {{{"loginRateLimited", 2}}, "", {2, 4}},
      {{{"loginOverrides", {{{"status", 401}, {"body", "bad credentials"}, {"cookie", "session=x"}}}}},
       "Login failed: bad credentials", {}},
      {{{"loginOverrides", {{{"status", 401}, {"body", "rate limit reached"}, {"cookie", "session=x"}}}}},
       "", {2}},
      {{{"loginOverrides", {{{"status", 200}, {"body", {{"success", false}}}, {"cookie", "session=x"}}}}},
       "Login failed: Unknown error", {}},
      {{{"loginOverrides", {{{"status", 200}, {"body", {{"success", false}, {"error", "locked"}}}, {"cookie", "s=1"}}}}},
       "Login failed: locked", {}},
      {{{"csrfMissing", true}}, "Missing csrf_token", {}},
  };
  for (const auto& c : cases) {
    // Each row needs the user registered again after the reset, and empty `pauses` and `err`,
    // because both are compared in full below.
    server().reset();
    server().add_user("dev@example.com", "pw-1");
    server().configure(c.config);
    pauses.clear();
    err.str("");
    auto cookie = tw::login_with_retry(*client, base(), "dev@example.com", "pw-1", console);
    if (c.error.empty()) {
      ASSERT_TRUE(cookie) << c.config.dump() << " " << cookie.error().message();
      // A position of 0 from `rfind` with start 0 is a prefix test; the rest of the cookie varies
      // from login to login.
      EXPECT_EQ(cookie->rfind("session=", 0), 0u);
    } else {
      ASSERT_FALSE(cookie) << c.config.dump();
      EXPECT_EQ(cookie.error().message(), c.error);
    }
    EXPECT_EQ(pauses, c.pauses) << c.config.dump();
    // One notice is expected per pause, numbered from 1: pauses {2, 4} give retry 1 with backoff
    // 2s and retry 2 with backoff 4s. Rows without pauses therefore demand an empty error stream.
    std::string notices;
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      notices += "   \u23F3 Login retry " + std::to_string(i + 1) + " for dev@example.com (backoff " +
                 std::to_string(c.pauses[i]) + "s)\n";
    }
    EXPECT_EQ(err.str(), notices);
  }
}

TEST_F(AuthPeer, NewAccountIsRegisteredEnrolledAndReusedNextTime) {
  auto state = tw::ensure_account(*client, base(), "new@example.com", console);
  ASSERT_TRUE(state) << state.error().message() << "\n" << out.str();
  EXPECT_EQ(out.str(),
            "  Registering new user: new@example.com\n  \u2192 Registering...\n   \u2713 Registration complete\n"
            "   \u2192 Logging in...\n   \u2713 Logged in successfully\n   \u2192 Enrolling TOTP MFA...\n"
            "   \u2713 TOTP MFA enrolled\n   \u2192 Verifying MFA enrollment...\n"
            "   \u2713 MFA enrollment verified and stored\n   \u2713 User state saved to disk\n"
            "\u2705 new@example.com setup complete\n   Email: new@example.com\n");
  const auto users = server().users();
  // The password was generated on this side and the secret came from the server, so comparing both
  // with the server's records shows that neither was altered on the way.
  EXPECT_EQ(state->password, users["new@example.com"]["password"]);
  EXPECT_EQ(state->mfa_secret, users["new@example.com"]["verifiedSecret"]);
  EXPECT_EQ(state->password.size(), 36u);
  EXPECT_TRUE(state->assigned_roles.empty());

  // What went over the wire: CSRF in the body and cookie store, the session cookie verbatim afterwards.
  const auto log = server().requests();
  std::vector<std::string> paths;
  for (const auto& r : log) paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // Sign-up and login each fetch a CSRF token of their own, hence two GET requests. The indexes
  // used below follow this list: 1 is the sign-up, 4 the enrollment and 5 its verification.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /auth/csrf", "POST /auth/email/signup", "GET /auth/csrf",
                                             "POST /auth/email/login", "POST /auth/api/mfa/enroll/totp",
                                             "POST /auth/api/mfa/verify-enrollment"}));
  EXPECT_TRUE(log[1]["body"]["turnstile_token"].is_null());
  EXPECT_EQ(log[1]["content_type"], "application/json");
  EXPECT_NE(log[1]["cookie"].get<std::string>().find("csrf="), std::string::npos);
  EXPECT_EQ(log[4]["cookie"], state->session_cookie);
  EXPECT_TRUE(log[4]["body"].is_null());
  EXPECT_EQ(log[5]["body"]["method_type"], "totp");
  EXPECT_EQ(log[5]["body"]["code"].get<std::string>().size(), 6u);

  // Nothing secret is shown or written into the state file.
  EXPECT_EQ(out.str().find(state->password), std::string::npos);
  EXPECT_EQ(out.str().find(state->mfa_secret), std::string::npos);
  auto file = plat::read_text_file(tw::user_state_file("new@example.com"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(state->password), std::string::npos);
  EXPECT_EQ(file->find(state->mfa_secret), std::string::npos);

  // A second run logs in with the stored account; the TOTP secret still verifies a login.
  out.str("");
  // State now comes from disk, so password and secret must be equal to the first run's, while the
  // session cookie must differ because a new login took place.
  auto again = tw::ensure_account(*client, base(), "new@example.com", console);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(out.str(), "  User already registered (loaded from disk)\n  Email: new@example.com\n   \u2713 Login verified\n");
  EXPECT_NE(again->session_cookie, state->session_cookie);
  EXPECT_EQ(again->password, state->password);
  auto code = tw::totp_code(again->mfa_secret);
  ASSERT_TRUE(code);
  auto verified = tw::verify_totp_login(*client, base(), again->session_cookie, *code);
  EXPECT_TRUE(verified) << verified.error().message();
  // The fixed wrong code is swapped for another when the real one happens to be "000000";
  // otherwise this would fail about once in a million runs.
  auto wrong = tw::verify_totp_login(*client, base(), again->session_cookie, *code == "000000" ? "111111" : "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "TOTP login verification failed: Invalid code");
}

TEST_F(AuthPeer, ExistingAccountPaths) {
  // Known to the server but not to this machine, and the generated password does not match.
  server().add_user("old@example.com", "someone-elses-password", tw::encode_base32("0123456789abcdefghij"));
  // No state file exists for this address, so sign-up is tried first; the server's refusal then
  // leads to a login with the freshly generated password, which cannot match.
  auto r = tw::ensure_account(*client, base(), "old@example.com", console);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Login failed for existing user 'old@example.com'. The user exists in the "
                                      "database but credentials don't match.\n",
                                      0),
            0u);
  EXPECT_NE(r.error().message().find("DELETE FROM users WHERE email = 'old@example.com';\n3. Re-run the test\n\n"
                                     "Original error: Login failed: "),
            std::string::npos);
  EXPECT_NE(out.str().find("   \u2139 User already exists in database, will login instead\n"), std::string::npos);

  // A stored account whose login fails: guidance on the error stream, no sign-up.
  out.str("");
  server().reset();
  // Saving the state first sends `ensure_account` down its stored-account path, while the server,
  // just reset, has no such user.
  tw::UserState stored{"gone@example.com", "", tw::encode_base32("abc"), {}, "stored-password"};
  ASSERT_TRUE(tw::save_user_state(stored.email, stored));
  r = tw::ensure_account(*client, base(), "gone@example.com", console);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Login failed for existing user 'gone@example.com'. Run 'tidewright cleanup' first.");
  // The prefix test relies on `err` being empty until now: the refused login above was no rate
  // limit and so printed no retry notice.
  EXPECT_EQ(err.str().rfind("\n  \u2717 Login failed for existing user: Login failed: ", 0), 0u);
  EXPECT_NE(err.str().find("\n\n  This usually means the Vesperline server was reset.\n"
                           "  Run 'tidewright cleanup' to clear old state, then retry setup.\n"),
            std::string::npos);
  EXPECT_EQ(err.str().find("stored-password"), std::string::npos);
  // The log starts at the reset above, so the sign-up from the first part of this test does not
  // appear in it.
  for (const auto& req : server().requests()) EXPECT_NE(req["path"], "/auth/email/signup");

  // A sign-up refused for another reason ends at once.
  server().reset();
  // The answer has status 200 but a false success flag and no text about a known address, so there
  // is no fallback to a login.
  server().configure({{"signupOverride", {{"status", 200}, {"body", {{"success", false}, {"code", 7}}}}}});
  r = tw::ensure_account(*client, base(), "x@example.com", console);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(Registration failed: {"code":7,"success":false})");
}

TEST_F(AuthPeer, InvitationIdIsOnePathSegment) {
  server().add_user("i@example.com", "pw", tw::encode_base32("key"));
  auto cookie = tw::login_with_retry(*client, base(), "i@example.com", "pw", console);
  ASSERT_TRUE(cookie);
  // The slashes and the question mark must arrive escaped; left as they are, "/../" would change
  // the path and "?d" would become a query.
  auto resp = tw::accept_invite(*client, base(), *cookie, "a b/../c?d");
  ASSERT_TRUE(resp);
  EXPECT_EQ(server().requests().back()["path"], "/auth/api/invite/a%20b%2F..%2Fc%3Fd/accept");
}

}  // namespace
