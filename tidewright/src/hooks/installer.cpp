#include "tidewright/src/hooks/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/json/json_to_nlohmann.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_writer.hpp"

namespace tw {

namespace {

using Json = plat::json::OrderedJson;

struct HookEventRoute {
  std::string_view event_name;
  std::string_view route;
};

// In the order they are processed.
constexpr std::array<HookEventRoute, 7> kHookEvents{{
    {"PostToolUse", "/hook/tool"},
    {"Stop", "/hook/stop"},
    {"UserPromptSubmit", "/hook/prompt"},
    {"SessionStart", "/hook/session-start"},
    {"SessionEnd", "/hook/session-end"},
    {"SubagentStart", "/hook/subagent-start"},
    {"SubagentStop", "/hook/subagent-stop"},
}};

// Claude Code reads a hook's `timeout` in seconds. The receiver answers in milliseconds, so a few
// seconds bound what a stuck receiver costs each call.
constexpr int kHookTimeoutSecs = 5;
// What earlier installs wrote (meant as milliseconds, read as 1000 seconds); such entries of ours are
// brought to the value above when the hooks are installed again.
constexpr int kFormerHookTimeout = 1000;

std::string hook_url(std::uint16_t port, std::string_view route) { return fmt::format("http://localhost:{}{}", port, route); }

bool is_our_entry(const Json& entry, const std::string& url) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("url");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == url;
}

// A group is ours when its `hooks` array holds an entry calling `url`.
bool is_our_group(const Json& group, const std::string& url) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  return std::any_of(hooks->begin(), hooks->end(), [&](const Json& e) { return is_our_entry(e, url); });
}

// Members written in ascending key order, as the rest of the settings are read back.
Json new_group(const std::string& url) {
  Json entry = Json::object();
  entry["timeout"] = kHookTimeoutSecs;
  entry["type"] = "http";
  entry["url"] = url;
  Json group = Json::object();
  group["hooks"] = Json::array({std::move(entry)});
  group["matcher"] = "";
  return group;
}

plat::Result<Json> read_settings(const std::filesystem::path& path) {
  auto text = plat::read_bounded_text_file(path, kSettingsFileLimit);
  if (!text) return plat::fail(text.error());
  auto document = plat::json::parse(*text);
  if (!document) return plat::fail(document.error());
  return plat::json::to_nlohmann<Json>(*document);
}

// The file to write: a settings file that is a symbolic link (a dotfile kept elsewhere) is written
// where the link points, so the link stays.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target;
}

plat::Status write_settings(const std::filesystem::path& path, const Json& settings) {
  const std::filesystem::path target = write_target(path);
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::filesystem::path tmp = target.native() + ".tidewright-" + std::to_string(::getpid()) + ".tmp";
  auto written = plat::atomic_replace(target, plat::json::to_pretty(settings), mode, tmp);
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
  return written;
}

bool settings_exist(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

}  // namespace

plat::Result<std::filesystem::path> claude_settings_path() {
  auto home = plat::home_dir();
  if (!home) return plat::fail("Could not determine home directory");
  return *home / ".claude" / "settings.json";
}

plat::Status install_hooks(std::uint16_t port) {
  auto path = claude_settings_path();
  if (!path) return plat::fail(path.error());
  return write_hook_entries(port, *path);
}

plat::Status uninstall_hooks(std::uint16_t port) {
  auto path = claude_settings_path();
  if (!path) return plat::fail(path.error());
  return remove_hook_entries(port, *path);
}

plat::Status write_hook_entries(std::uint16_t port, const std::filesystem::path& path) {
  Json settings = Json::object();
  if (settings_exist(path)) {
    auto read = read_settings(path);
    if (!read) return plat::fail(read.error());
    settings = std::move(*read);
  } else if (auto made = plat::create_dirs(path.parent_path()); !made) {
    return made;
  }
  if (!settings.is_object()) return plat::fail("settings.json root is not a JSON object");

  Json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (!hooks.is_object()) return plat::fail("settings.json 'hooks' is not a JSON object");

  for (const auto& event : kHookEvents) {
    const std::string url = hook_url(port, event.route);
    Json& groups = hooks[std::string(event.event_name)];
    if (groups.is_null()) groups = Json::array();
    if (!groups.is_array()) return plat::fail(fmt::format("hooks.{} is not an array", event.event_name));
    bool present = false;
    for (Json& group : groups) {
      if (!is_our_group(group, url)) continue;
      present = true;
      for (Json& entry : group["hooks"]) {
        if (!is_our_entry(entry, url)) continue;
        const auto timeout = entry.find("timeout");
        if (timeout != entry.end() && timeout->is_number_integer() && *timeout == kFormerHookTimeout) {
          *timeout = kHookTimeoutSecs;
        }
      }
    }
    if (!present) groups.push_back(new_group(url));
  }
  return write_settings(path, settings);
}

plat::Status remove_hook_entries(std::uint16_t port, const std::filesystem::path& path) {
  if (!settings_exist(path)) return {};
  auto read = read_settings(path);
  if (!read) return plat::fail(read.error());
  Json settings = std::move(*read);
  if (!settings.is_object()) return {};
  const auto hooks_it = settings.find("hooks");
  if (hooks_it == settings.end() || !hooks_it->is_object()) return {};
  Json& hooks = *hooks_it;

  for (const auto& event : kHookEvents) {
    const std::string url = hook_url(port, event.route);
    const auto groups_it = hooks.find(std::string(event.event_name));
    if (groups_it == hooks.end() || !groups_it->is_array()) continue;
    Json kept = Json::array();
    for (Json& group : *groups_it) {
      if (!is_our_group(group, url)) {
        kept.push_back(std::move(group));
        continue;
      }
      // Only our entries go; a group that also holds the user's own hooks stays with those.
      Json& entries = group["hooks"];
      Json remaining = Json::array();
      for (Json& entry : entries) {
        if (!is_our_entry(entry, url)) remaining.push_back(std::move(entry));
      }
      if (remaining.empty()) continue;
      entries = std::move(remaining);
      kept.push_back(std::move(group));
    }
    *groups_it = std::move(kept);
  }
  return write_settings(path, settings);
}

}  // namespace tw
