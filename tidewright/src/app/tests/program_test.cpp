// Runs the tidewright program as a user would, with HOME pointing at a fixture directory.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/files.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/tests/background_program.hpp"

namespace fs = std::filesystem;
using plat::testing::ProcessOptions;
using plat::testing::ProcessResult;
using plat::testing::TempDir;

namespace {

// Each test runs the real tidewright binary in a throwaway home directory and checks its exit
// status, its output and the files it leaves behind. A test first lays out settings, state or
// credentials under that home, then starts the program with command-line arguments and compares
// what comes back. Several runs within one test share the same home, so files left by one run are
// input to the next, and the order of steps matters. The two watch tests start the program in the
// background instead, because they need to act while it is running or hold a port against it.
class Program : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so files carry over between runs inside
  // one test but not from one test to another.
  TempDir home;

  // The working directory is the temporary home too, so relative arguments such as "out" or
  // "nope.toml" resolve inside it.
  ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o;
    o.input = input;
    o.env = {{"HOME", home.path().string()}, {"USER", "tester"}, {"NO_COLOR", "1"},
             {"CLICOLOR_FORCE", std::nullopt}};
    // Entries from the caller are applied after the defaults and replace them: passing NO_COLOR as
    // "" overrides the "1" set above, while HOME and USER stay as they were.
    for (auto& [k, v] : env) o.env[k] = v;
    o.cwd = home.path().string();
    return plat::testing::run_process(TIDEWRIGHT_BIN, args, o);
  }

  // Creates missing parent directories first, so a test can name a nested path directly. The
  // assertion returns from this helper alone: a failed write marks the test as failed, but the
  // test body carries on.
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories((home / rel).parent_path());
    ASSERT_TRUE(plat::write_file(home / rel, data));
  }
};

}  // namespace

TEST_F(Program, NoArgumentsPrintsHelpOnStandardErrorWithStatus2) {
  auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Claude Code data collector for Vesperline"), std::string::npos);
}

TEST_F(Program, StatusReportsStateAndConfiguration) {
  // The offsets add up to 1048576 + 524288 + 0 = 1572864 bytes, which is the 1.5 MB expected
  // below. The file at offset 0 still counts, hence 3 files.
  write(".tidewright/state.json",
        R"({"topics":{"claude.conversations":{"backfill_complete":false,"file_offsets":{"a":1048576,"b":524288,"c":0}}}})");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string h = home.path().string();
  EXPECT_EQ(r.out,
            "Backfill State:\n"
            "  Topics tracked: 1\n"
            "  claude.conversations \u2014 3 files, 1.5 MB, complete: false\n"
            "\nConfig:\n"
            "  Vesperline URL: grpc://localhost:50051\n"
            "  PGWire: localhost:5432\n"
            "  Hooks port: 9876\n"
            "  Claude dir: " + h + "/.claude\n"
            "  Codex dir: " + h + "/.codex (not present)\n"
            "  User ID: tester\n");

  // Creating the directory flips the Codex line from "(not present)" to "(found)", and the config
  // file replaces the default port 9876.
  fs::create_directories(home / ".codex");
  write(".tidewright/config.toml", "[collector]\nhooks_port = 9000\n");
  auto found = run({"status"});
  EXPECT_NE(found.out.find("(found)"), std::string::npos);
  EXPECT_NE(found.out.find("Hooks port: 9000"), std::string::npos);
}

TEST_F(Program, StatusFailsOnUnreadableStateOrConfig) {
  write(".tidewright/state.json", "{not json");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with start position 0 can match at the beginning alone, so this checks that the error
  // text starts with the prefix.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;

  // The broken state file has to go first, otherwise it could cause the failure and hide the
  // config error. The port 70000 is above 65535, the largest value that fits in 16 bits.
  fs::remove(home / ".tidewright/state.json");
  write(".tidewright/config.toml", "[collector]\nhooks_port = 70000\n");
  auto c = run({"status"});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("Error: invalid value: integer `70000`, expected u16"), std::string::npos) << c.err;

  // The home directory itself is passed as the config file, so opening succeeds or fails on
  // something that exists but is not a regular file.
  auto dir = run({"--config", home.path().string(), "status"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_NE(dir.err.find("Is a directory"), std::string::npos);

  // A config path that does not exist is not an error. The default config.toml still holds the
  // invalid port 70000, so status 0 also shows that --config replaces the default file rather than
  // adding to it.
  auto missing = run({"--config", "nope.toml", "status"});
  EXPECT_EQ(missing.status, 0);
}

// Hooks of type "http" make an older Claude Code ignore the whole settings file: install refuses
// and changes nothing for such a version, installs for a newer one, and says so when none is found.
TEST_F(Program, InstallChecksTheClaudeCodeVersionFirst) {
  const std::string user_settings = "{\"model\": \"opus\"}";
  write(".claude/settings.json", user_settings);
  // Puts a small shell script named claude on the search path that prints the given version. A
  // later call overwrites the earlier script, and the execute permission is needed for it to be
  // run as a command.
  auto stand_in = [&](const std::string& version) {
    write("bin/claude", "#!/bin/sh\necho '" + version + " (Claude Code)'\n");
    fs::permissions(home / "bin/claude", fs::perms::owner_all);
  };
  // The script's directory comes first so that it wins over an installed claude. The last case,
  // after the script is deleted, relies on there being none in /usr/bin or /bin.
  const std::string path = (home / "bin").string() + ":/usr/bin:/bin";

  stand_in("2.0.77");
  auto old = run({"install"}, "", {{"PATH", path}});
  EXPECT_EQ(old.status, 1);
  // Both streams are joined because the test does not fix which one carries the refusal.
  EXPECT_NE((old.out + old.err).find("Claude Code 2.0.77 (from `claude --version`) does not accept hooks of type "
                                     "\"http\"; they need Claude Code 2.1.48 or newer"),
            std::string::npos)
      << old.out << old.err;
  EXPECT_EQ(plat::read_text_file(home / ".claude/settings.json").value_or(""), user_settings);

  // The parts must be compared as numbers: 348 is greater than 48, though as text "348" sorts
  // before "48". In the refused 2.0.77 the middle part decides, 0 against 1, even though 77 is
  // greater than 48.
  stand_in("2.1.348");
  auto current = run({"install"}, "", {{"PATH", path}});
  EXPECT_EQ(current.status, 0) << current.out << current.err;
  EXPECT_EQ(current.out.find("Could not find which Claude Code version"), std::string::npos);
  EXPECT_NE(current.out.find("Hooks installed in ~/.claude/settings.json (port 9876)"), std::string::npos);
  const std::string installed = plat::read_text_file(home / ".claude/settings.json").value_or("");
  // Installing merges the hooks into the existing settings, so the user's own model entry must
  // survive.
  EXPECT_NE(installed.find("\"model\": \"opus\""), std::string::npos);
  EXPECT_NE(installed.find("\"timeout\": 5,"), std::string::npos);

  fs::remove(home / "bin/claude");
  auto unknown = run({"install"}, "", {{"PATH", path}});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_NE(unknown.out.find("Could not find which Claude Code version runs here"), std::string::npos) << unknown.out;
}

TEST_F(Program, DryRunLineAndConsoleColourFollowNoColor) {
  auto plain = run({"status", "--dry-run"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("Dry run mode \u2014 data will be parsed but not sent to Vesperline"), std::string::npos);
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
  // An empty NO_COLOR counts as not set, so escape sequences appear. The flag stands before the
  // subcommand here and after it above; both positions are accepted.
  auto coloured = run({"--dry-run", "status"}, "", {{"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
  EXPECT_EQ(run({"status"}).out.find("Dry run"), std::string::npos);
}

TEST_F(Program, StartWithoutTokensPrintsGuidanceAfterOpeningTheLog) {
  auto r = run({"start"});
  EXPECT_EQ(r.status, 1);
  // The exact comparison also proves that no log lines reach standard error.
  EXPECT_EQ(r.err,
            "No ingestion tokens configured.\n\nRun 'tidewright setup' to create tokens.\n"
            "If you already ran setup but saw '0 claude topics', the admin needs to:\n"
            "  1. Run 'tidewright provision' to create topics\n"
            "  2. Share catalog access with your account (invite link)\n"
            "  3. Then re-run 'tidewright setup' to discover topics and create tokens\n\n"
            "Or use '--dry-run' to test parsing without sending to Vesperline.\n");
  // The log file exists although the command failed, so logging is set up before the token check.
  auto log = plat::read_file(home / ".tidewright/logs/tidewright.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Logging to "), std::string::npos);
  EXPECT_EQ(log->find("\x1b["), std::string::npos);

  // These fields are shared by both credentials files below, which leaves topic_tokens as the one
  // difference: an empty map counts as no tokens, while a single entry passes the check.
  const std::string required =
      R"("server_url":"s","pgwire_host":"h","pgwire_port":1,"flight_url":"f","auth_token":"t")";
  write(".tidewright/credentials.json", "{" + required + R"(,"topic_tokens":{}})");
  EXPECT_EQ(run({"backfill"}).status, 1);
  EXPECT_NE(run({"watch"}).err.find("No ingestion tokens configured."), std::string::npos);

  write(".tidewright/credentials.json", "{" + required + R"(,"topic_tokens":{"claude_conversations":"x"}})");
  write(".tidewright/config.toml", "[server]\nvesperline_url = \"grpc://127.0.0.1:1\"\n");
  EXPECT_EQ(run({"backfill"}).err.find("No ingestion tokens"), std::string::npos);
  // Removing the credentials leaves auth_token in the config as the sole source of a token.
  fs::remove(home / ".tidewright/credentials.json");
  // With a fallback token there is no check (the backfill then fails to reach the absent server).
  write(".tidewright/config.toml", "[server]\nvesperline_url = \"grpc://127.0.0.1:1\"\nauth_token = \"tok\"\n");
  auto with_token = run({"backfill"});
  EXPECT_EQ(with_token.err.find("No ingestion tokens"), std::string::npos);
  EXPECT_NE(with_token.err.find("Error: Preflight check failed for 'claude.conversations'"), std::string::npos)
      << with_token.err;
  EXPECT_EQ(run({"--dry-run", "backfill"}).err.find("No ingestion tokens"), std::string::npos);
}

TEST_F(Program, CleanupAsksAndRemovesOnlyOurFiles) {
  auto empty_yes = run({"cleanup"}, "y\n");
  EXPECT_EQ(empty_yes.status, 0);
  // The prompt ends without a newline and piped input is not echoed, so the next message continues
  // on the same line.
  EXPECT_EQ(empty_yes.out,
            "\n\u2501\u2501\u2501 tidewright cleanup \u2501\u2501\u2501\n\n"
            "  Files that will be removed:\n\n\n  Proceed? [y/N]:   Nothing to clean up.\n\n");
  EXPECT_NE(run({"cleanup"}, "\n").out.find("  Cancelled.\n"), std::string::npos);
  EXPECT_NE(run({"cleanup"}).out.find("  Cancelled.\n"), std::string::npos);  // end of input

  write(".tidewright/credentials.json", "{}");
  // 2048 bytes are listed as 2.0 KB, and a file made up of '#' characters is still valid TOML,
  // being one long comment.
  write(".tidewright/config.toml", std::string(2048, '#'));
  write(".tidewright/state.json", "");
  write(".tidewright/state.lock", "");
  // The listing turns "_at_" in the file name back into "@", giving ana@lab. The three files after
  // it must be left out: a different extension, an upper-case extension, and a bare ".json" with
  // no name before it.
  write(".vesperline/tidewright/ana_at_lab.json", "{}");
  write(".vesperline/tidewright/notes.txt", "");
  write(".vesperline/tidewright/backup.JSON", "");
  write(".vesperline/tidewright/.json", "");

  // Each refusal must leave the files in place, since the listing and the final removal below
  // depend on them.
  for (const char* answer : {"n\n", "no\n", "ok\n"}) {
    auto r = run({"cleanup"}, answer);
    EXPECT_NE(r.out.find("  Cancelled."), std::string::npos) << answer;
  }
  auto listing = run({"cleanup"}, "nope\n");
  const std::string h = home.path().string();
  EXPECT_NE(listing.out.find("    \u2022 Config (server settings) (" + h + "/.tidewright/config.toml, 2.0 KB)\n"),
            std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("Backfill state (file offsets) (" + h + "/.tidewright/state.json, 0.0 KB)"),
            std::string::npos);
  EXPECT_NE(listing.out.find("    \u2022 User state: ana@lab (" + h + "/.vesperline/tidewright/ana_at_lab.json)\n"),
            std::string::npos);
  EXPECT_EQ(listing.out.find("notes.txt"), std::string::npos);
  EXPECT_EQ(listing.out.find("backup"), std::string::npos);

  // Leading blanks, capitals and further words do not stop an answer from counting as yes.
  auto yes = run({"cleanup"}, "  YES please \n");
  EXPECT_EQ(yes.status, 0);
  // The four are credentials, config, state and the one user state; state.lock is neither listed
  // as removed nor counted.
  EXPECT_NE(yes.out.find("  \u2713 Removed Credentials (server URL, tokens)\n  \u2713 Removed Config (server settings)\n"
                         "  \u2713 Removed Backfill state (file offsets)\n  \u2713 Removed user state: ana@lab\n\n"
                         "  \u2713 4 files removed. Run tidewright setup to start fresh.\n\n"),
            std::string::npos)
      << yes.out;
  EXPECT_TRUE(fs::exists(home / ".tidewright/state.lock"));
  EXPECT_TRUE(fs::exists(home / ".vesperline/tidewright/notes.txt"));
  EXPECT_TRUE(fs::exists(home / ".vesperline/tidewright/.json"));
}

TEST_F(Program, CleanupAllNeedsNoAnswerAndIgnoresABrokenConfig) {
  write(".tidewright/config.toml", "not = [valid");
  write(".tidewright/state.json", "{}");
  write(".vesperline/tidewright/a_at_b_at_c.json", "{}");
  // The --config option does not redirect the cleanup: the count of 3 includes the config.toml in
  // the home directory, next to the state file and the user state.
  auto r = run({"--config", "elsewhere.toml", "cleanup", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Proceed?"), std::string::npos);
  // Every "_at_" is replaced, not just the first, so a_at_b_at_c becomes a@b@c.
  EXPECT_NE(r.out.find("Removed user state: a@b@c"), std::string::npos);
  EXPECT_NE(r.out.find("3 files removed"), std::string::npos);
  auto again = run({"cleanup", "--all"});
  EXPECT_NE(again.out.find("  Nothing to clean up.\n"), std::string::npos);
}

TEST_F(Program, CleanupStopsAtTheFirstFailedRemoval) {
  write(".tidewright/credentials.json", "{}");
  write(".tidewright/config.toml", "");
  fs::create_directories(home / ".tidewright/state.json");  // a directory cannot be removed as a file
  write(".vesperline/tidewright/u.json", "{}");
  auto r = run({"cleanup", "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  // Credentials and config come before the state entry and are already gone, while the user state
  // comes after it and survives. Earlier removals are not rolled back.
  EXPECT_FALSE(fs::exists(home / ".tidewright/credentials.json"));
  EXPECT_FALSE(fs::exists(home / ".tidewright/config.toml"));
  EXPECT_TRUE(fs::exists(home / ".vesperline/tidewright/u.json"));
}

TEST_F(Program, ExportWritesTablesManifestAndAnalytics) {
  std::filesystem::copy(TW_FIXTURE_HOME, home.path(), std::filesystem::copy_options::recursive);
  // The program's own directory is put on PATH so that a duckdb placed beside the binary can be
  // found.
  const std::string bin_dir = std::filesystem::path(TIDEWRIGHT_BIN).parent_path().string();
  auto r = run({"export", "--output", "out"}, "", {{"PATH", bin_dir + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Output: out\n"), std::string::npos);
  EXPECT_NE(r.out.find("analytical tables materialized"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(home / "out/claude_conversations.parquet"));
  EXPECT_TRUE(fs::exists(home / "out/manifest.json"));
  EXPECT_FALSE(fs::exists(home / ".tidewright/state.json"));  // an export moves no offsets

  auto skipped = run({"export", "--output", "out2", "--skip-analytics"}, "", {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.out.find("Materializing"), std::string::npos);

  // With no duckdb to be found, the export still succeeds and reports that the analytical tables
  // were skipped.
  auto no_engine = run({"export", "--output", "out3"}, "", {{"PATH", "/nonexistent"}});
  EXPECT_EQ(no_engine.status, 0);
  EXPECT_NE(no_engine.out.find("Analytical tables skipped: duckdb CLI not found on PATH"), std::string::npos)
      << no_engine.out;
}

TEST_F(Program, DryRunBackfillParsesEverythingAndKeepsNoOffsets) {
  std::filesystem::copy(TW_FIXTURE_HOME, home.path(), std::filesystem::copy_options::recursive);
  // No tokens are configured here, yet the run succeeds, because a dry run sends nothing.
  auto r = run({"--dry-run", "backfill"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \u2713 codex.prompts\n"), std::string::npos);
  EXPECT_NE(r.out.find("Backfill complete:"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".tidewright/state.json"));
}


TEST_F(Program, WatchShutsDownInOrderOnInterrupt) {
  // Port 0 lets the system choose a free port, so the test cannot clash with another listener.
  write(".tidewright/config.toml", "[collector]\nhooks_port = 0\n");
  fs::create_directories(home / ".claude/projects/p");
  auto bg = Background::start(home.path(), {"--dry-run", "watch"});
  // Waits until watching has been announced; a file written or a signal sent earlier could arrive
  // before the program is ready for it.
  ASSERT_TRUE(bg.wait_for_output("for JSONL changes")) << bg.out();
  // The temporary stream closes at the end of this statement, so the whole line is on disk before
  // the pause that gives the watcher time to notice it.
  std::ofstream(home / ".claude/projects/p/s.jsonl")
      << R"({"type":"user","uuid":"x1","sessionId":"s","timestamp":"2024-05-01T10:00:00Z","message":{"role":"user","content":"hi"}})"
      << "\n";
  ::usleep(1500000);
  ::kill(bg.pid, SIGINT);
  EXPECT_EQ(bg.wait(), 0);
  const std::string out = bg.out();
  const auto graceful = out.find("Shutting down gracefully...");
  const auto flushing = out.find("Consumer: channel closed, flushing...");
  const auto complete = out.find("Consumer: shutdown complete");
  // These must stop the test on failure: npos is the largest size value, so a missing message
  // would make the order comparisons below misleading.
  ASSERT_NE(graceful, std::string::npos) << out;
  ASSERT_NE(flushing, std::string::npos) << out;
  ASSERT_NE(complete, std::string::npos) << out;
  EXPECT_LT(graceful, flushing);
  EXPECT_LT(flushing, complete);
  EXPECT_NE(out.find("Hook server running on port"), std::string::npos);
  auto log = plat::read_file(home / ".tidewright/logs/tidewright.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Consumer: shutdown complete"), std::string::npos);
}

TEST_F(Program, WatchEndsWhenTheHookPortIsTaken) {
  // Occupies a port for the program to collide with. The port in addr is zero, so bind picks a
  // free one, and getsockname then writes the chosen number back for use in the config.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  write(".tidewright/config.toml", "[collector]\nhooks_port = " + std::to_string(ntohs(addr.sin_port)) + "\n");
  auto bg = Background::start(home.path(), {"--dry-run", "watch"});
  // No signal is sent, so the program has to end by itself. The socket stays open until it has
  // exited, which keeps the port taken throughout.
  EXPECT_EQ(bg.wait(), 0);
  ::close(sock);
  const std::string out = bg.out();
  EXPECT_NE(out.find("Failed to start hook server"), std::string::npos) << out;
  EXPECT_NE(out.find("Hook server stopped"), std::string::npos) << out;
}
