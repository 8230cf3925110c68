#pragma once
// Whether a file that decides what the program trusts (which server, which CA) can have been written
// by another account: the rule ssh applies to its own configuration.

#include <sys/stat.h>

#include <filesystem>

#include "platform/error/error.hpp"

namespace plat {

// Refuses a file owned by an account other than the running one or root, or writable by its group or
// by others. The error names the owner and mode, and the fix (with the file's path).
Status check_only_owner_writes(const struct stat& status, const std::filesystem::path& path);

}  // namespace plat
