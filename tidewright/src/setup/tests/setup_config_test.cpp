/*
 * Saves a configuration under a temporary HOME and checks it from two sides: the exact text and
 * file mode, and the values that the real config loader reads back. The variables have to be set
 * before the save, because the path, the user name and claude_dir are worked out from the
 * environment during the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/config/paths.hpp"
#include "tidewright/src/setup/setup_config.hpp"

using plat::testing::ScopedEnv;
using plat::testing::TempDir;

namespace {

TEST(SetupConfig, WritesTheSixteenLines) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv user("USER", "dev");
  tw::Credentials c;
  c.flight_url = "grpc+tls://vl.example.com:50051";
  c.pgwire_host = "vl.example.com";
  c.pgwire_port = 6543;
  c.auth_token = "tok-1";
  // These two fields are filled in only to show that they stay out of config.toml; the full-text
  // comparison below would catch them.
  c.server_url = "https://not-written";
  c.ca_cert_path = "/not/written";
  ASSERT_TRUE(tw::save_setup_config(c));
  auto text = plat::read_text_file(tw::config_path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[server]\n"
                   "vesperline_url = \"grpc+tls://vl.example.com:50051\"\n"
                   "pgwire = \"vl.example.com:6543\"\n"
                   "auth_token = \"tok-1\"\n"
                   "\n"
                   "[collector]\n"
                   "hooks_port = 9876\n"
                   "batch_size = 1000\n"
                   "flush_interval_ms = 100\n"
                   "\n"
                   "[user]\n"
                   "user_id = \"dev\"\n"
                   "\n"
                   "[watcher]\n"
                   "claude_dir = \"" + home.path().string() + "/.claude\"\n"
                   "poll_interval_secs = 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(tw::config_path().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SetupConfig, ValuesReadBackUnchanged) {
  TempDir dir;
  // The home path itself holds a backslash, quotes and a tab, so claude_dir needs escaping as well
  // as the credentials.
  const std::string odd_home = (dir.path() / "back\\slash \"quoted\"\ttab").string();
  std::filesystem::create_directories(odd_home);
  ScopedEnv home_env("HOME", odd_home);
  // With USER unset, user_id falls back to "unknown".
  ScopedEnv user("USER", std::nullopt);
  tw::Credentials c;
  c.flight_url = "grpc://a\\b\"c\x01";
  c.pgwire_host = "h";
  c.pgwire_port = 1;
  c.auth_token = "line\nbreak";
  ASSERT_TRUE(tw::save_setup_config(c));
  auto cfg = tw::Config::load(tw::config_path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->server.vesperline_url, c.flight_url);
  EXPECT_EQ(cfg->server.auth_token, c.auth_token);
  EXPECT_EQ(cfg->server.pgwire, "h:1");
  EXPECT_EQ(cfg->user.user_id, "unknown");
  EXPECT_EQ(cfg->watcher.claude_dir, odd_home + "/.claude");
  EXPECT_EQ(cfg->collector.hooks_port, 9876);
}

}  // namespace
