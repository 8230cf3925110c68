/*
 * Builds config.toml from the credentials, the USER variable and the home directory, and hands the
 * finished text over to replace the file. Values that can vary go through the TOML escaper, so a
 * quote or line break inside one cannot end its string early; the numeric settings are fixed text.
 */
#include "tidewright/src/setup/setup_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

std::string toml_basic_string(std::string_view raw) {
  const std::string text = plat::utf8_lossy(raw);
  std::string out = "\"";
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and fall
  // under the c < 0x20 test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string setup_config_text(const Credentials& creds) {
  std::string user = "unknown";
  if (const char* u = std::getenv("USER"); u != nullptr && plat::is_valid_utf8(u)) user = u;
  const auto home = plat::home_dir();
  const std::string claude_dir = home ? plat::path_text(*home / ".claude") : "~/.claude";
  std::string t;
  t += "[server]\n";
  t += "vesperline_url = " + toml_basic_string(creds.flight_url) + "\n";
  t += "pgwire = " + toml_basic_string(fmt::format("{}:{}", creds.pgwire_host, creds.pgwire_port)) + "\n";
  t += "auth_token = " + toml_basic_string(creds.auth_token) + "\n";
  t += "\n[collector]\nhooks_port = 9876\nbatch_size = 1000\nflush_interval_ms = 100\n";
  t += "\n[user]\nuser_id = " + toml_basic_string(user) + "\n";
  t += "\n[watcher]\nclaude_dir = " + toml_basic_string(claude_dir) + "\npoll_interval_secs = 2\n";
  return t;
}

plat::Status save_setup_config(const Credentials& creds) {
  const auto path = config_path();
  if (!path.parent_path().empty()) {
    if (auto st = plat::create_dirs(path.parent_path()); !st) return st;
  }
  // Mode 0600 keeps the file to its owner, because the text contains auth_token.
  return plat::atomic_replace(path, setup_config_text(creds), 0600);
}

}  // namespace tw
