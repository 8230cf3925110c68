#pragma once
// config.toml: the settings a user may change, every one with a built-in default.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace tw {

struct ServerConfig {
  std::string vesperline_url;
  std::string pgwire;
  std::string auth_token;
  static ServerConfig defaults();
};

struct CollectorConfig {
  std::uint16_t hooks_port = 9876;
  std::uint64_t batch_size = 1000;
  std::uint64_t flush_interval_ms = 100;
};

struct UserConfig {
  std::string user_id;
  std::optional<std::string> team;
  std::optional<std::string> department;
};

// The largest config.toml read.
inline constexpr std::size_t kConfigFileLimit = std::size_t{1} << 20;

struct WatcherConfig {
  std::string claude_dir;
  std::string codex_dir;
  std::uint64_t poll_interval_secs = 2;
  static WatcherConfig defaults();
};

struct Config {
  ServerConfig server;
  CollectorConfig collector;
  UserConfig user;
  WatcherConfig watcher;

  // Every key at its default.
  static Config defaults();
  // Reads `path`; a path that cannot be examined yields the defaults. The file must be a regular file
  // of at most `kConfigFileLimit` bytes that no other account can have written (owned by the user or
  // root, not writable by group or others); errors name the file and carry the reader's text.
  static plat::Result<Config> load(const std::filesystem::path& path);
  // Reads ~/.tidewright/config.toml (defaults when the home directory cannot be found).
  static plat::Result<Config> load_default();
  // Reads TOML text (the part of `load` after the file has been read).
  static plat::Result<Config> parse(std::string_view text);
};

std::string default_flight_url();
std::string default_pgwire();
std::string default_user_id();
std::string default_claude_dir();
std::string default_codex_dir();

}  // namespace tw
