#pragma once
// Plain file operations with error values carrying the system's text.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace plat {

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The contents of a regular file of at most `max_bytes` bytes; anything else (a pipe, a device, a
// directory, a larger file) is refused without being read, and so is a file that `check` (given the
// opened file's status) refuses.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      const std::function<Status(const struct stat&)>& check = {});

// The whole file as text; content that is not valid UTF-8 is an error.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes `data` to `path`, creating or truncating it, with the given permission bits for a new file.
Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Replaces `path` atomically: writes a temporary file beside it, syncs it, renames it over `path`
// and syncs the directory. A reader sees either the old or the new content, never a mix.
// `tmp_path` names the temporary file (default: `path` with ".tmp" appended); it is removed when the
// replacement fails after creating it.
Status atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644,
                      const std::filesystem::path& tmp_path = {});

// Appends `data` to the end of `path` (which must exist) and syncs it, so that once this returns the
// bytes survive a crash; a crash during the call may leave any prefix of them.
Status append_synced(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Flushes a directory's entries to disk.
Status sync_directory(const std::filesystem::path& dir);

// Creates `dir` with every missing parent. An error carries the system's text.
Status create_dirs(const std::filesystem::path& dir);

}  // namespace plat
