/*
 * Checks how Config fills its fields: defaults drawn partly from the HOME and USER environment,
 * values from TOML text laid over them, and errors whose messages name the problem. The tests feed
 * short texts to Config::parse, and use Config::load for a missing file and a directory. The
 * environment is set before the defaults are asked for, since the expected values are derived from
 * it.
 */
#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/config/config.hpp"

using plat::testing::ScopedEnv;
using plat::testing::TempDir;
using tw::Config;

TEST(Config, MissingFileEmptyFileAndCommentsGiveDefaults) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv u("USER", "ana");
  const Config d = Config::defaults();
  EXPECT_EQ(d.server.vesperline_url, "grpc://localhost:50051");
  EXPECT_EQ(d.server.pgwire, "localhost:5432");
  EXPECT_EQ(d.server.auth_token, "");
  EXPECT_EQ(d.collector.hooks_port, 9876);
  EXPECT_EQ(d.collector.batch_size, 1000u);
  EXPECT_EQ(d.collector.flush_interval_ms, 100u);
  EXPECT_EQ(d.user.user_id, "ana");
  EXPECT_EQ(d.watcher.claude_dir, (home.path() / ".claude").string());
  EXPECT_EQ(d.watcher.codex_dir, (home.path() / ".codex").string());
  EXPECT_EQ(d.watcher.poll_interval_secs, 2u);

  for (const char* text : {"", "# only a comment\n"}) {
    auto c = Config::parse(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->collector.hooks_port, 9876);
    EXPECT_EQ(c->user.user_id, "ana");
  }
  // A missing file counts as an empty one, not as an error.
  auto missing = Config::load(home / "nope.toml");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->server.vesperline_url, "grpc://localhost:50051");
}

TEST(Config, DefaultUserIdFallsBackThroughUserAndUsername) {
  {
    ScopedEnv u("USER", std::nullopt);
    ScopedEnv n("USERNAME", "bo");
    EXPECT_EQ(tw::default_user_id(), "bo");
  }
  {
    // Set but empty still counts as set, so there is no fallback here.
    ScopedEnv u("USER", "");
    EXPECT_EQ(tw::default_user_id(), "");
  }
  {
    ScopedEnv u("USER", std::nullopt);
    ScopedEnv n("USERNAME", std::nullopt);
    EXPECT_EQ(tw::default_user_id(), "unknown");
  }
  {
    // A lone 0xff byte is not valid UTF-8, and such a USER is passed over like an unset one.
    ScopedEnv u("USER", "\xff");
    ScopedEnv n("USERNAME", "bo");
    EXPECT_EQ(tw::default_user_id(), "bo");
  }
}

// Keys before the first section header belong to the root, so the second case keeps port 9876.
// Names are case-sensitive, and unknown keys and tables are ignored. Zeros are accepted, and
// inline tables and dotted keys reach the same fields as sections.
TEST(Config, AcceptedValues) {
  struct Case { const char* text; std::uint16_t port; std::uint64_t batch; std::string url; };
  const Case cases[] = {
      {"[collector]\nhooks_port = 9000\n", 9000, 1000, "grpc://localhost:50051"},
      {"hooks_port = 9000\n[collector]\n", 9876, 1000, "grpc://localhost:50051"},
      {"[collector]\nHooks_Port = 9000\n", 9876, 1000, "grpc://localhost:50051"},
      {"[collector]\nhooks_port = 0\nbatch_size = 0\nflush_interval_ms = 0\n", 0, 0, "grpc://localhost:50051"},
      {"collector = { hooks_port = 1 }\nserver.vesperline_url = \"grpc+tls://h:1\"\n", 1, 1000, "grpc+tls://h:1"},
      {"[server]\nvesperline_url = 'x'\n[server.nested]\na = 1\n[other]\nb = 2\n", 9876, 1000, "x"},
  };
  for (const auto& c : cases) {
    auto cfg = Config::parse(c.text);
    ASSERT_TRUE(cfg) << c.text << cfg.error().message();
    EXPECT_EQ(cfg->collector.hooks_port, c.port) << c.text;
    EXPECT_EQ(cfg->collector.batch_size, c.batch) << c.text;
    EXPECT_EQ(cfg->server.vesperline_url, c.url) << c.text;
  }
  auto empty_user = Config::parse("[user]\nuser_id = \"\"\nteam = \"t\"\n");
  ASSERT_TRUE(empty_user);
  EXPECT_EQ(empty_user->user.user_id, "");
  EXPECT_EQ(empty_user->user.team, "t");
  // Backslashes survive in a single-quoted TOML string, and "~" is kept as written, not expanded
  // by parse.
  auto path = Config::parse("[watcher]\nclaude_dir = 'C:\\Users\\a\\.claude'\ncodex_dir = \"~/x\"\n");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->watcher.claude_dir, "C:\\Users\\a\\.claude");
  EXPECT_EQ(path->watcher.codex_dir, "~/x");
}

TEST(Config, RefusedValuesNameTheProblem) {
  struct Case { const char* text; const char* fragment; };
  const Case cases[] = {
      {"[collector]\nhooks_port = 70000\n", "expected u16"},
      {"[collector]\nhooks_port = -1\n", "expected u16"},
      {"[collector]\nhooks_port = \"9876\"\n", "invalid type: string \"9876\", expected u16"},
      {"[collector]\nhooks_port = 9876.0\n", "invalid type: floating point"},
      {"[user]\nteam = 5\n", "expected a string"},
      {"[watcher]\npoll_interval_secs = -1\n", "expected u64"},
      {"server = \"x\"\n", "expected struct ServerConfig"},
      {"[watcher]\nclaude_dir = \"C:\\Users\"\n", "line 2"},
      {"[server]\na = 1\na = 2\n", "line 3"},
  };
  for (const auto& c : cases) {
    auto cfg = Config::parse(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_NE(cfg.error().message().find(c.fragment), std::string::npos) << c.text << " -> " << cfg.error().message();
  }
}

// Unlike a missing file, a path that exists but cannot be read as a file does not fall back to the
// defaults.
TEST(Config, DirectoryPathIsAReadError) {
  TempDir dir;
  auto cfg = Config::load(dir.path());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("Is a directory"), std::string::npos);
}
