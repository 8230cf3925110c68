#pragma once
// Reading a file that the program takes whole as text (its configuration, credentials, state, the
// settings of another program): only a regular file, only up to a stated size, so that a pipe, a
// device or a huge file at the path ends in a clear error instead of a wait or an exhausted memory.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error/error.hpp"

namespace plat {

// The text of the regular file at `path`: at most `max_bytes` bytes of well-formed UTF-8, from a file
// that `check` (given the opened file's status) accepts. Every error names the file:
// "Failed to read <path>: <cause>".
Result<std::string> read_bounded_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                           const std::function<Status(const struct stat&)>& check = {});

}  // namespace plat
