/*
 * Checks how a Claude Code version is parsed, found and judged against the first one that supports
 * HTTP hooks. The lookup tests put shell scripts named `claude` in a temporary directory that is
 * the whole of PATH, so an installed client cannot affect them. Transcripts written under the same
 * directory, with HOME pointed at it, cover the case where no such program is found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/hooks/claude_version.hpp"

namespace tw {
namespace {

TEST(ClaudeVersion, ParsesTheFirstVersionInText) {
  struct Case {
    const char* text;
    std::optional<ClaudeVersion> version;
  };
  const Case cases[] = {
      {"2.1.348 (Claude Code)\n", ClaudeVersion{2, 1, 348}},
      {"claude 2.0.77", ClaudeVersion{2, 0, 77}},
      {"1.2.3-beta.4", ClaudeVersion{1, 2, 3}},
      {"v10.20.30", ClaudeVersion{10, 20, 30}},
      {"1.2 then 3.4.5", ClaudeVersion{3, 4, 5}},
      {"1.2.3.4", ClaudeVersion{1, 2, 3}},
      {"", std::nullopt},
      {"2.1", std::nullopt},
      {"2..1.3", std::nullopt},
      {"99999999999.1.1", std::nullopt},  // beyond 32 bits
      {"command not found", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claude_version(c.text), c.version) << c.text;
  EXPECT_LT((ClaudeVersion{2, 1, 47}), kFirstVersionWithHttpHooks);
  // Parts are compared from the left: the higher minor number decides, although 99 is greater than
  // 0.
  EXPECT_LT((ClaudeVersion{2, 0, 99}), (ClaudeVersion{2, 1, 0}));
  EXPECT_EQ(version_text(kFirstVersionWithHttpHooks), "2.1.48");
}

class StandInClaude : public ::testing::Test {
 protected:
  // Declared before `path`, whose initialiser reads it; members are initialised in declaration
  // order.
  plat::testing::TempDir dir;
  plat::testing::ScopedEnv path{"PATH", (dir.path() / "bin").string()};

  // Replaces the script on each call. PATH holds nothing but `bin`, so a body may use shell
  // builtins such as echo, but other programs need a full path, as /bin/sleep has below.
  void claude_prints(const std::string& script_body) {
    const auto p = dir.write("bin/claude", "#!/bin/sh\n" + script_body + "\n");
    ::chmod(p.c_str(), 0755);
  }
};

TEST_F(StandInClaude, VersionFromPathDecidesWhetherHooksMayBeWritten) {
  EXPECT_FALSE(claude_version_on_path());  // no `claude` at all

  claude_prints("echo '2.0.77 (Claude Code)'");
  auto old = claude_version_on_path();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->version, (ClaudeVersion{2, 0, 77}));
  auto refused = check_http_hook_support(old);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Claude Code 2.0.77 (from `claude --version`)"), std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("Claude Code 2.1.48 or newer"), std::string::npos);
  EXPECT_NE(refused.error().message().find("Nothing was changed"), std::string::npos);

  // The first value is the lowest version accepted; the others differ from it in the patch and
  // major numbers.
  for (const char* accepted : {"2.1.48 (Claude Code)", "2.1.348 (Claude Code)", "3.0.0"}) {
    claude_prints(std::string("echo '") + accepted + "'");
    auto found = claude_version_on_path();
    ASSERT_TRUE(found) << accepted;
    EXPECT_TRUE(check_http_hook_support(found)) << accepted;
  }

  // No version printed, or a program that does not end: unknown, and installing goes ahead.
  claude_prints("echo 'usage: claude [options]'; exit 1");
  EXPECT_FALSE(claude_version_on_path());
  // The version goes to /dev/null, so none can be read from the output, and the 30-second sleep
  // far outlasts the 200 ms allowed below.
  claude_prints("echo 2.0.1 >/dev/null; exec /bin/sleep 30");
  EXPECT_FALSE(claude_version_on_path(std::chrono::milliseconds(200)));
  EXPECT_TRUE(check_http_hook_support(std::nullopt));
  EXPECT_NE(unknown_claude_version_notice().find("2.1.48"), std::string::npos);
}

// Newest is judged by modification time, not by version. s3 is the latest but names no version, so
// it is passed over; s2 comes next and beats s1 despite s1's higher 2.1.60. Within s2 the last
// top-level `version` counts, giving 2.0.77 rather than the earlier 2.0.76 or the nested 9.9.9.
TEST_F(StandInClaude, WithoutClaudeOnPathTheNewestTranscriptTells) {
  plat::testing::ScopedEnv home("HOME", dir.path().string());
  const auto claude_dir = dir.path() / ".claude";
  EXPECT_FALSE(claude_version_in_transcripts(claude_dir));

  // An older session of a newer client, then the latest session (whose last line has no version).
  const auto older = dir.write(".claude/projects/-a/s1.jsonl",
                               R"({"type":"user","version":"2.0.50"})" "\n"
                               R"({"type":"assistant","version":"2.1.60"})" "\n");
  plat::testing::TempDir::set_mtime(older, 1'700'000'000);
  const auto latest = dir.write(".claude/projects/-b/s2.jsonl",
                                R"({"type":"user","version":"2.0.76"})" "\n"
                                R"({"type":"assistant","message":{"version":"9.9.9"},"version":"2.0.77"})" "\n"
                                R"({"type":"summary"})" "\n"
                                "not json \"version\"\n");
  plat::testing::TempDir::set_mtime(latest, 1'700'000'100);
  const auto no_version = dir.write(".claude/projects/-b/s3.jsonl", R"({"type":"summary"})" "\n");
  plat::testing::TempDir::set_mtime(no_version, 1'700'000'200);

  auto found = claude_version_in_transcripts(claude_dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, (ClaudeVersion{2, 0, 77}));
  EXPECT_NE(found->source.find("s2.jsonl"), std::string::npos);

  // No script has been written yet, so the search on PATH finds nothing and falls back to the
  // transcripts under HOME.
  auto via_home = find_claude_version();
  ASSERT_TRUE(via_home);
  EXPECT_EQ(via_home->version, (ClaudeVersion{2, 0, 77}));

  // `claude --version` comes first.
  claude_prints("echo '2.1.348 (Claude Code)'");
  EXPECT_EQ(find_claude_version()->version, (ClaudeVersion{2, 1, 348}));
}

}  // namespace
}  // namespace tw
