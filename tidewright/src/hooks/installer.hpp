#pragma once
// Adds to and removes from `~/.claude/settings.json` the HTTP hooks that call the hook receiver on
// this machine, leaving the user's other settings and hooks in place.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/error/error.hpp"

namespace tw {

// The largest settings file read; a file that is not a regular file, or is larger, is an error naming it.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{16} << 20;

// `~/.claude/settings.json`, or the error "Could not determine home directory".
plat::Result<std::filesystem::path> claude_settings_path();

// For each of the seven hook events, adds a group calling http://localhost:{port}/hook/... unless one
// is already there, with a timeout of a few seconds; an entry of ours left with the former timeout of
// 1000 (seconds, to Claude Code) gets the new one. Creates the file (and its directory) when missing.
// Checks no version: callers first ask `check_http_hook_support` (claude_version.hpp).
plat::Status install_hooks(std::uint16_t port);

// Takes out every hook entry that calls http://localhost:{port}/hook/...; a group left without hooks
// goes with it. A missing file is left missing.
plat::Status uninstall_hooks(std::uint16_t port);

// The two steps above on the settings file at `path`.
plat::Status write_hook_entries(std::uint16_t port, const std::filesystem::path& path);
plat::Status remove_hook_entries(std::uint16_t port, const std::filesystem::path& path);

}  // namespace tw
