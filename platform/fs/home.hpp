#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace plat {

// The user's home directory: $HOME when set and not empty, else the passwd entry; none when neither
// gives one.
std::optional<std::filesystem::path> home_dir();

// The home directory, or an empty path standing in for it, so that places under it become relative
// to the working directory.
std::filesystem::path home_or_empty();

// The name of the account `uid` in the passwd database; none when it has no entry.
std::optional<std::string> account_name(uid_t uid);

// A path's text form: UTF-8 with ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace plat
