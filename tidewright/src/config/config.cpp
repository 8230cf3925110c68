/*
 * Builds the settings by laying TOML text over built-in defaults. Config::load_default finds the
 * path, Config::load reads the file behind a size limit and an ownership check, and Config::parse
 * does the conversion: it fills a Config with defaults, then read_section takes one table at a
 * time and hands each listed key it finds to a small reader bound to its field. A missing section
 * or key therefore keeps its default, while a value of the wrong type or out of range ends the
 * parse with an error giving key, line and column.
 */
#include "tidewright/src/config/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>

// Both macros must be defined before the toml++ include. With exceptions off, toml::parse returns
// a result that can be tested for failure, which Config::parse relies on; with them on it would
// return a table and throw.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/home.hpp"
#include "platform/fs/owner_only_writes.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

std::string default_flight_url() { return "grpc://localhost:50051"; }
std::string default_pgwire() { return "localhost:5432"; }

// Takes the first variable that is set and valid UTF-8, so a USER with broken bytes falls through
// to USERNAME, then to the fixed name.
std::string default_user_id() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && plat::is_valid_utf8(value)) return value;
  }
  return "unknown";
}

namespace {
// The fallback is returned as written: its tilde is not expanded here.
std::string home_child_or(const char* child, const char* fallback) {
  if (auto home = plat::home_dir()) return plat::path_text(*home / child);
  return fallback;
}
}  // namespace

std::string default_claude_dir() { return home_child_or(".claude", "~/.claude"); }
std::string default_codex_dir() { return home_child_or(".codex", "~/.codex"); }

ServerConfig ServerConfig::defaults() { return {default_flight_url(), default_pgwire(), ""}; }
WatcherConfig WatcherConfig::defaults() { return {default_claude_dir(), default_codex_dir(), 2}; }

Config Config::defaults() {
  Config c;
  c.server = ServerConfig::defaults();
  c.user.user_id = default_user_id();
  c.watcher = WatcherConfig::defaults();
  return c;
}

namespace {

std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  return " at line " + std::to_string(begin.line) + " column " + std::to_string(begin.column);
}

// Each as_ call yields null for another type, so the chain stops at the node's own type. Dates,
// times and date-times are what is left at the end, and they share one word.
std::string describe(const toml::node& node) {
  if (auto s = node.as_string()) return "string \"" + s->get() + "\"";
  if (auto i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (auto f = node.as_floating_point()) {
    std::ostringstream out;
    out << f->get();
    return "floating point `" + out.str() + "`";
  }
  if (auto b = node.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "date-time";
}

plat::Error type_error(const toml::node& node, std::string_view key, std::string_view expected) {
  return plat::Error("invalid type: " + describe(node) + ", expected " + std::string(expected) + " for key `" +
                         std::string(key) + "`" + where(node),
                     plat::ErrorKind::Parse);
}

plat::Error range_error(const toml::node& node, std::string_view key, std::string_view expected) {
  return plat::Error("invalid value: " + describe(node) + ", expected " + std::string(expected) + " for key `" +
                         std::string(key) + "`" + where(node),
                     plat::ErrorKind::Parse);
}

plat::Status read_text(const toml::node& node, std::string_view key, std::string& out) {
  auto s = node.as_string();
  if (s == nullptr) return plat::fail(type_error(node, key, "a string"));
  out = s->get();
  return {};
}

plat::Status read_opt_text(const toml::node& node, std::string_view key, std::optional<std::string>& out) {
  std::string value;
  // Read into a temporary so that a wrong type leaves `out` as it was.
  if (auto st = read_text(node, key, value); !st) return st;
  out = std::move(value);
  return {};
}

template <typename T>
plat::Status read_unsigned(const toml::node& node, std::string_view key, std::string_view type_name, T& out) {
  auto i = node.as_integer();
  if (i == nullptr) return plat::fail(type_error(node, key, type_name));
  const std::int64_t v = i->get();
  // The sign is tested first because the cast would turn -1 into a huge unsigned number. For a u16
  // key 65535 passes and 65536 is refused; for a u64 key the upper test cannot fail, since the
  // value arrives as a signed 64-bit integer.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
    return plat::fail(range_error(node, key, type_name));
  }
  out = static_cast<T>(v);
  return {};
}

using KeyReader = std::function<plat::Status(const toml::node&, std::string_view key)>;

// Reads the listed keys of one section; unknown keys are skipped.
plat::Status read_section(const toml::table& root, std::string_view name, std::string_view struct_name,
                          std::initializer_list<std::pair<std::string_view, KeyReader>> keys) {
  const toml::node* node = root.get(name);
  if (node == nullptr) return {};
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    return plat::fail(plat::Error("invalid type: " + describe(*node) + ", expected " + std::string(struct_name) +
                                      " for key `" + std::string(name) + "`" + where(*node),
                                  plat::ErrorKind::Parse));
  }
  // Keys are tried in the order listed by the caller, not the file's, so of several bad values the
  // first listed one is reported.
  for (const auto& [key, reader] : keys) {
    if (const toml::node* value = table->get(key)) {
      // The dotted name, such as `watcher.poll_interval_secs`, is what the reader puts in its
      // error.
      const std::string full = std::string(name) + "." + std::string(key);
      if (auto st = reader(*value, full); !st) return st;
    }
  }
  return {};
}

}  // namespace

plat::Result<Config> Config::parse(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& err = parsed.error();
    return plat::fail(plat::Error(std::string(err.description()) + " at line " +
                                      std::to_string(err.source().begin.line) + " column " +
                                      std::to_string(err.source().begin.column),
                                  plat::ErrorKind::Parse));
  }
  const toml::table& root = parsed.table();
  Config c = Config::defaults();

  // These makers return readers that hold a reference to a field of `c`, so they may run only
  // while `c` is alive; each read_section call below is done with them before it returns.
  auto text_key = [](std::string& out) {
    return [&out](const toml::node& n, std::string_view k) { return read_text(n, k, out); };
  };
  auto opt_text_key = [](std::optional<std::string>& out) {
    return [&out](const toml::node& n, std::string_view k) { return read_opt_text(n, k, out); };
  };
  auto u64_key = [](std::uint64_t& out) {
    return [&out](const toml::node& n, std::string_view k) { return read_unsigned(n, k, "u64", out); };
  };

  // The sections are read one after another and the first failure returns its error, so a partly
  // filled `c` does not reach the caller.
  if (auto st = read_section(root, "server", "struct ServerConfig",
                             {{"vesperline_url", text_key(c.server.vesperline_url)},
                              {"pgwire", text_key(c.server.pgwire)},
                              {"auth_token", text_key(c.server.auth_token)}});
      !st) {
    return plat::fail(st.error());
  }
  if (auto st = read_section(
          root, "collector", "struct CollectorConfig",
          {{"hooks_port",
            [&](const toml::node& n, std::string_view k) { return read_unsigned(n, k, "u16", c.collector.hooks_port); }},
           {"batch_size", u64_key(c.collector.batch_size)},
           {"flush_interval_ms", u64_key(c.collector.flush_interval_ms)}});
      !st) {
    return plat::fail(st.error());
  }
  if (auto st = read_section(root, "user", "struct UserConfig",
                             {{"user_id", text_key(c.user.user_id)},
                              {"team", opt_text_key(c.user.team)},
                              {"department", opt_text_key(c.user.department)}});
      !st) {
    return plat::fail(st.error());
  }
  if (auto st = read_section(root, "watcher", "struct WatcherConfig",
                             {{"claude_dir", text_key(c.watcher.claude_dir)},
                              {"codex_dir", text_key(c.watcher.codex_dir)},
                              {"poll_interval_secs", u64_key(c.watcher.poll_interval_secs)}});
      !st) {
    return plat::fail(st.error());
  }
  return c;
}

plat::Result<Config> Config::load(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure counts as having no file, not just a missing one. Once stat has succeeded, a
  // failure to read is an error and no longer falls back to the defaults.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return Config::defaults();
  // The file chooses the server: one that another account could have written is refused.
  auto text = plat::read_bounded_text_file(path, kConfigFileLimit, [&](const struct stat& opened) {
    // The check gets the stat record the reader passes in, not the earlier `st`, which only
    // answered whether there is a file.
    return plat::check_only_owner_writes(opened, path);
  });
  if (!text) return plat::fail(text.error());
  return parse(*text);
}

plat::Result<Config> Config::load_default() {
  if (!plat::home_dir()) return Config::defaults();
  return load(config_path());
}

}  // namespace tw
