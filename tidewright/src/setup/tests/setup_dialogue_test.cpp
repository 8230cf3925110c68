/*
 * Runs the setup driver as a child process against a local test server and checks its output, its
 * exit status and the files it leaves behind. One test answers through a terminal with an expect
 * script; the others pipe all the answers in at once, so their line order must match the order of
 * the prompts. Each test has its own home and working directory, while the server is shared by the
 * suite and reset before each test. Later runs within a test see what earlier ones stored in the
 * same home.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/files.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/auth/tests/auth_server.hpp"
#include "tidewright/src/config/credentials.hpp"

using plat::testing::ProcessOptions;
using plat::testing::TempDir;
using tw::testing::AuthServer;

namespace {

// A terminal sends line breaks as "\r\n"; dropping the carriage returns lets the expected texts
// use plain "\n".
std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

class SetupDialogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new AuthServer(); }
  static void TearDownTestSuite() { delete server_; }
  // A server that did not start fails the test here, before any child process is run. The reset
  // keeps settings and recorded requests of one test from reaching the next.
  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    server_->reset();
    std::filesystem::create_directories(work.path());
  }

  // HOME decides where the child puts its credentials, configuration and hook settings, so
  // pointing it at the fixture keeps the real user's files out of the test. The working directory
  // matters too, since the CA certificate candidates are relative to it.
  ProcessOptions options(std::string input = "") {
    ProcessOptions o;
    o.input = std::move(input);
    o.cwd = work.path().string();
    o.env = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"USER", "dev"},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}};
    return o;
  }
  plat::testing::ProcessResult run_piped(const std::string& answers, std::vector<std::string> args = {}) {
    return plat::testing::run_process(SETUP_DRIVER, args, options(answers));
  }
  // EXPECT is used because ASSERT cannot return from a function with a result; on failure the
  // caller gets empty credentials and its own checks go on.
  tw::Credentials credentials() {
    auto text = plat::read_text_file(home.path() / ".tidewright" / "credentials.json");
    EXPECT_TRUE(text);
    auto c = tw::parse_credentials(text ? *text : "");
    EXPECT_TRUE(c);
    return c ? *c : tw::Credentials{};
  }
  // The answers up to the e-mail address, trusting the test CA.
  std::string first_answers(const std::string& email) {
    // Five lines in prompt order: server, PGWire, FlightRPC, CA certificate, e-mail. The fourth
    // line fits only when the certificate question is asked; were it skipped, the path would be
    // taken as the e-mail address. The bare "localhost" leaves the PGWire port at 5432. Callers
    // append the invitation and hook answers.
    return server_->base_url() + "\nlocalhost\ngrpc://flight:1\n" + server_->ca_path().string() + "\n" + email + "\n";
  }

  static AuthServer* server_;
  TempDir home;
  TempDir work;
};
AuthServer* SetupDialogue::server_ = nullptr;

// The whole dialogue on a terminal, answered like a user: CA found beside the working directory,
// an invitation link, Enter to install the hooks.
TEST_F(SetupDialogue, CompleteRunOnATerminal) {
  server_->configure({{"invites", {"inv-7"}}});
  // certs/server.crt is the first candidate of find_ca_candidate, so setup offers this copy as the
  // default, and Enter accepts it.
  std::filesystem::create_directories(work.path() / "certs");
  std::filesystem::copy_file(server_->ca_path(), work.path() / "certs" / "server.crt");
  // The prompt shows the candidate in canonical form, so the script must wait for exactly that
  // spelling.
  const auto found = std::filesystem::canonical(work.path() / "certs" / "server.crt").string();
  // Each send waits for its prompt, as a user would. The -ex option matches literally, because
  // "[", "]" and "?" are special in expect's default glob patterns, and the Tcl braces keep
  // bracketed text from being run as a command. The "\r" stands in double quotes, where Tcl turns
  // it into the Enter key. At the end, wait returns a list whose element 3 is the child's exit
  // status, and the script exits with it, so the status checked below is that of the driver.
  const std::string script = "set timeout 90\n"
                             "spawn -noecho " SETUP_DRIVER "\n"
                             "expect -ex {Vesperline server URL [https://localhost:443]: }\n"
                             "send {" + server_->base_url() + "}; send \"\\r\"\n"
                             "expect -ex {PGWire URL [localhost:5432]: }\n"
                             "send \"localhost:6543\\r\"\n"
                             "expect -ex {FlightRPC URL [grpc://localhost:50051]: }\n"
                             "send \"\\r\"\n"
                             "expect -ex {CA cert path (Enter for system certs) [" + found + "]: }\n"
                             "send \"\\r\"\n"
                             "expect -ex {Email address []: }\n"
                             "send \"pty@example.com\\r\"\n"
                             "expect -ex {Invite link (Enter to skip) []: }\n"
                             "send \"https://vl.example.com/join?invite=inv-7\\r\"\n"
                             "expect -ex {Install Claude Code hooks? [Y/n]: }\n"
                             "send \"\\r\"\n"
                             "expect eof\n"
                             "catch wait result\n"
                             "exit [lindex $result 3]\n";
  const auto script_path = work.path() / "answer.exp";
  ASSERT_TRUE(plat::write_file(script_path, script));
  // No piped input is given: the answers come from the script through the terminal that expect
  // opens.
  auto r = plat::testing::run_process(EXPECT_BIN, {script_path.string()}, options());
  const std::string out = without_cr(r.out);
  ASSERT_EQ(r.status, 0) << out << r.err;

  EXPECT_NE(out.find("\n\u2501\u2501\u2501 tidewright setup \u2501\u2501\u2501\n\nStep 1/5: Server Configuration\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nStep 2/5: TLS Certificate\n  Found: " + found + "\n"), std::string::npos);
  EXPECT_NE(out.find("  \u2713 Credentials \u2192 " + (home.path() / ".vesperline" / "tidewright").string() + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nStep 4/5: MFA Verification\n  Verifying TOTP... \u2713\n"), std::string::npos);
  EXPECT_NE(out.find("  Accepting invite... \u2713 Accepted\n  Refreshing session... \u2713 Refreshed\n"),
            std::string::npos);
  EXPECT_NE(out.find("  Discovering topics... 12 topics (11 claude), catalog: lumen_ca\n"
                     "  Creating token for claude_conversations... \u2713\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n  \u2713 11 ingestion tokens created (valid 1 year).\n\nSaving configuration...\n  \u2192 " +
                     (home.path() / ".tidewright" / "credentials.json").string() + "\n  \u2192 " +
                     (home.path() / ".tidewright" / "config.toml").string() + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("  \u2713 Hooks installed (port 9876).\n\n\u2501\u2501\u2501 Setup complete \u2501\u2501\u2501\n\n"
                     "  \u2713 Ready to stream data!\n\n  \u25B6  tidewright start\n  \u2139  tidewright status\n"
                     "  \U0001F9EA  tidewright --dry-run backfill\n\n"),
            std::string::npos);

  const auto c = credentials();
  EXPECT_EQ(c.server_url, server_->base_url());
  EXPECT_EQ(c.pgwire_host, "localhost");
  // The port comes from the typed "localhost:6543"; the FlightRPC address below is the prompt's
  // default, taken with Enter.
  EXPECT_EQ(c.pgwire_port, 6543);
  EXPECT_EQ(c.flight_url, "grpc://localhost:50051");
  EXPECT_EQ(c.ca_cert_path, found);
  EXPECT_EQ(c.catalog_name, "lumen_catalog_0123");
  EXPECT_EQ(c.topic_tokens.size(), 11u);
  EXPECT_EQ(c.topic_tokens.at("claude_tool_calls"), "tok-claude_tool_calls");
  // The single auth_token repeats the token of the claude_conversations topic.
  EXPECT_EQ(c.auth_token, "tok-claude_conversations");
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".tidewright" / "config.toml"));
  auto settings = plat::read_text_file(home.path() / ".claude" / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("localhost:9876"), std::string::npos);

  // The invitation was accepted once, then the session was refreshed with a second login.
  int logins = 0, accepts = 0;
  // Each comparison adds 1 when it matches, which counts the requests by path. The 8760 hours
  // asked for each token are 365 days of 24 hours, the "valid 1 year" of the output.
  for (const auto& req : server_->requests()) {
    logins += req["path"] == "/auth/email/login";
    accepts += req["path"] == "/auth/api/invite/inv-7/accept";
    if (req["path"] == "/auth/api/web-tokens") EXPECT_EQ(req["body"]["hours"], 8760);
  }
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(accepts, 1);
}

// Ten topics give eight counted as claude: "metrics" and the bare "claude" drop out, so the name
// must begin with "claude_". Of the eight, the IDs 0, -2, 1.5 and the absent one get no token
// request, which leaves four attempts. Two of those yield a token, one of them from the token_hex
// field.
TEST_F(SetupDialogue, TopicsAndTokensThatDoNotAllWork) {
  server_->configure({
      {"topics",
       {{{"topic_id", 1}, {"table_name", "claude_conversations"}, {"database", "cat"}},
        {{"topic_id", 0}, {"table_name", "claude_zero"}},
        {{"topic_id", -2}, {"table_name", "claude_neg"}},
        {{"topic_id", 1.5}, {"table_name", "claude_frac"}},
        {{"table_name", "claude_missing"}},
        {{"topic_id", 5}, {"table_name", "metrics"}},
        {{"topic_id", 6}, {"table_name", "claude"}},
        {{"topic_id", 7}, {"table_name", "claude_hex"}},
        {{"topic_id", 8}, {"table_name", "claude_none"}},
        {{"topic_id", 9}, {"table_name", "claude_fail"}}}},
      {"tokenOverrides",
       {{"claude_hex", {{"status", 200}, {"body", {{"token_hex", "abcd"}}}}},
        {"claude_none", {{"status", 200}, {"body", {{"id", 1}}}}},
        {"claude_fail", {{"status", 500}, {"body", "boom"}}}}},
  });
  // The empty line skips the invitation and "n" declines the hooks.
  auto r = run_piped(first_answers("tok@example.com") + "\nn\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The reply for claude_none has status 200 but no token, so neither a mark nor a line break
  // follows its label, and the next label continues on the same line. The failed request for
  // claude_fail shows the response body, and the run still ends with status 0.
  EXPECT_NE(r.out.find("  Discovering topics... 10 topics (8 claude), catalog: cat\n"
                       "  Creating token for claude_conversations... \u2713\n"
                       "  Creating token for claude_hex... \u2713\n"
                       "  Creating token for claude_none...  Creating token for claude_fail... \u2717 boom\n"
                       "\n  \u2713 2 ingestion tokens created (valid 1 year).\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \u2192 Run tidewright install later.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".claude" / "settings.json"));
  const auto c = credentials();
  // Only topics that really got a token are stored; the map has no empty entries for the failed
  // ones.
  EXPECT_EQ(c.topic_tokens, (std::map<std::string, std::string>{{"claude_conversations", "tok-claude_conversations"},
                                                                {"claude_hex", "abcd"}}));
  EXPECT_EQ(c.catalog_name, "cat");
  EXPECT_EQ(c.pgwire_port, 5432);
  EXPECT_EQ(c.ca_cert_path, server_->ca_path().string());
}

TEST_F(SetupDialogue, NoTopicsStillSavesAndWarns) {
  // The empty invitation list makes the server refuse "nope-1", and the 404 makes the topic
  // listing fail, so two steps go wrong in one run.
  server_->configure({{"topicsStatus", 404}, {"invites", nlohmann::json::array()}});
  // A refused invitation is reported and the dialogue goes on.
  auto r = run_piped(first_answers("none@example.com") + "nope-1\nNo\n");
  // Neither failure is fatal: the exit status stays 0 and the credentials are still written,
  // without tokens.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Accepting invite... \u2717 Invite nope-1 not found\n"), std::string::npos);
  EXPECT_NE(r.out.find("  Discovering topics... failed (404 Not Found)\n\n  \u26A0 No tokens created.\n  Ensure:\n"
                       "    1. Admin has run: tidewright provision (creates topics)\n"
                       "    2. Admin shared catalog access with your account (invite)\n"
                       "    3. Re-run: tidewright setup\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \u26A0 No ingestion tokens yet. See steps above.\n"), std::string::npos);
  auto c = credentials();
  EXPECT_TRUE(c.topic_tokens.empty());
  EXPECT_EQ(c.auth_token, "");
  // With no topic list to take a catalog from, the name falls back to "claude_lumen".
  EXPECT_EQ(c.catalog_name, "claude_lumen");

  // Setup again with the same address re-uses the stored account.
  server_->configure({{"topicsStatus", 200}});
  // The home directory is the one from the first run, so the account stored there is found, and
  // this time the topics get their tokens.
  r = run_piped(first_answers("none@example.com") + "\nn\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  User already registered (loaded from disk)\n  Email: none@example.com\n   \u2713 Login verified\n"),
            std::string::npos);
  EXPECT_EQ(credentials().topic_tokens.size(), 11u);
}

// A Claude Code too old for hooks of type "http" would drop the user's whole settings file: setup
// ends with the error and leaves the file as it was; the configuration is already saved.
TEST_F(SetupDialogue, HooksAreRefusedForAnOldClaudeCode) {
  std::filesystem::permissions(work.write("bin/claude", "#!/bin/sh\necho '2.0.77 (Claude Code)'\n"),
                               std::filesystem::perms::owner_all);
  const std::string user_settings = "{\"model\": \"opus\"}";
  home.write(".claude/settings.json", user_settings);
  // The two empty lines skip the invitation and accept the hooks by default, which leads to the
  // version check.
  auto o = options(first_answers("old@example.com") + "\n\n");
  // The directory of the script comes first in PATH, so it is found ahead of an installed claude.
  o.env["PATH"] = (work.path() / "bin").string() + ":/usr/bin:/bin";
  auto r = plat::testing::run_process(SETUP_DRIVER, {}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: Claude Code 2.0.77 (from `claude --version`) does not accept hooks of type \"http\"; "
                       "they need Claude Code 2.1.48 or newer"),
            std::string::npos)
      << r.err;
  // The settings must be byte for byte what they were, and the eleven stored tokens show that
  // saving comes before the hook step.
  EXPECT_EQ(plat::read_text_file(home.path() / ".claude" / "settings.json").value_or(""), user_settings);
  EXPECT_EQ(credentials().topic_tokens.size(), 11u);
}

// Follows one server address through both certificate settings, then three runs that must end with
// an error and store nothing. The upper-case host name reaches the same server, but the
// local-server test is case-sensitive and does not match it.
TEST_F(SetupDialogue, CertificateQuestionAndRefusals) {
  // Not counted as local (no "localhost"), no --insecure: no CA question, and the test CA is unknown.
  const std::string upper = "https://LOCALHOST:" + server_->base_url().substr(server_->base_url().rfind(':') + 1);
  // The two empty lines accept the PGWire and FlightRPC defaults; with no certificate question,
  // the e-mail address comes straight after them.
  auto r = run_piped(upper + "\n\n\nca@example.com\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("CA cert path"), std::string::npos);
  EXPECT_NE(r.err.find("Error: error sending request for url"), std::string::npos) << r.err;
  // The run fails at its first request, before anything is saved.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".tidewright" / "credentials.json"));
  // With --insecure the question comes with an empty default and the checks are off.
  r = run_piped(upper + "\n\n\n\nca@example.com\n\nn\n", {"--insecure"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  CA cert path (Enter for system certs) []: "), std::string::npos);
  // An empty answer to the certificate question is stored as no path at all, not as an empty
  // string.
  EXPECT_EQ(credentials().ca_cert_path, std::nullopt);

  struct Case { std::string answers; std::string error; };
  // The e-mail made of spaces trims to nothing and has no default to fall back on. The plain http
  // address is refused right after the first answer, so that case needs no further input. The
  // empty entry marks the run on defaults, whose input is filled in below; it relies on nothing
  // answering at localhost:443.
  const Case cases[] = {
      {server_->base_url() + "\n\n\n" + server_->ca_path().string() + "\n   \n", "Error: Email is required\n"},
      {"http://vl.example.com\n", "Error: Refusing the plain http:// server URL 'http://vl.example.com'"},
      {"", "Error: error sending request for url (https://localhost:443/auth/csrf)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own home, because the fixture's already holds credentials from the
    // successful run above.
    TempDir fresh_home;
    auto o = options(c.answers);
    o.env["HOME"] = fresh_home.path().string();
    // Four empty lines accept the server, PGWire, FlightRPC and certificate defaults; the default
    // server contains "localhost", so the certificate question is asked.
    if (c.answers.empty()) o.input = "\n\n\n\nempty@example.com\n";
    r = plat::testing::run_process(SETUP_DRIVER, {}, o);
    EXPECT_EQ(r.status, 1) << c.answers;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // error output begins with the expected text.
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fresh_home.path() / ".tidewright"));
  }
}

}  // namespace
