/*
 * Looks up the home directory and account names, with the passwd database behind both. The lookups
 * share one helper that fills storage owned by the caller, and each copies the string it needs
 * into its result before that storage goes away.
 */
#include "platform/fs/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/text/utf8.hpp"

namespace plat {

namespace {

// The passwd entry of `uid`, its strings kept in `buf`.
const passwd* passwd_entry(uid_t uid, passwd& entry, std::vector<char>& buf) {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when the system states no limit; 16384 bytes are used then.
  buf.assign(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd* found = nullptr;
  // An unknown uid is no error here: the call returns 0 and leaves `found` null, so callers see
  // null for both cases.
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0) return nullptr;
  return found;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  passwd pw{};
  std::vector<char> buf;
  const passwd* found = passwd_entry(getuid(), pw, buf);
  if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> account_name(uid_t uid) {
  passwd pw{};
  std::vector<char> buf;
  const passwd* found = passwd_entry(uid, pw, buf);
  if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::filesystem::path home_or_empty() { return home_dir().value_or(std::filesystem::path()); }

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace plat
