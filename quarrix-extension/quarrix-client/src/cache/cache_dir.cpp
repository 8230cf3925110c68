/*
 * Computes where cached copies of remote bundles are kept and prepares such a directory for
 * private use. The path functions just build names from the environment, the user id and a hash,
 * without creating anything. ensure_private_dir does the file system work and reports failures as
 * error values.
 */
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text/fnv1a.hpp"
#include "platform/text/utf8.hpp"

namespace quarrix::client {

std::uint64_t fnv1a64(std::string_view bytes) { return plat::fnv1a64(bytes); }

std::filesystem::path quarrix_cache_dir() {
  if (const char* value = std::getenv("QUARRIX_CACHE_DIR"); value && plat::is_valid_utf8(value)) {
    return std::filesystem::path(value);
  }
  // The error_code overload keeps a missing or unusable temporary directory from throwing; the
  // fallback is used instead.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("quarrix-cache-" + std::to_string(::geteuid()));
}

std::filesystem::path source_cache_dir(std::string_view location) {
  // Sixteen digits and the terminating zero. Padding keeps the width fixed: a hash of 0xab gives
  // "00000000000000ab".
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a64(location)));
  return quarrix_cache_dir() / name;
}

namespace {

IoError dir_error(const std::filesystem::path& dir, const std::string& what) {
  return IoError::other("cache directory " + dir.string() + " " + what);
}

// Keeps the kind derived from errno, so callers can still tell a permission problem from other
// failures.
IoError dir_errno(const std::filesystem::path& dir, int err) {
  return IoError(IoError::from_errno(err).kind(), "cache directory " + dir.string() + ": " +
                                                      IoError::from_errno(err).message());
}

}  // namespace

IoStatus ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return io_fail(dir_error(dir, "is an empty path"));
  // Create each missing component in turn so that every new directory is 0700 from the start.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // An existing component is accepted here, so the final directory may have been made by someone
    // else; the checks below decide whether it is usable.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return io_fail(dir_errno(prefix, errno));
  }
  struct stat st {};
  // lstat looks at the link itself; stat would follow it, and the symbolic link test could not
  // match.
  if (::lstat(dir.c_str(), &st) != 0) return io_fail(dir_errno(dir, errno));
  if (S_ISLNK(st.st_mode)) return io_fail(dir_error(dir, "is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return io_fail(dir_error(dir, "is not a directory"));
  if (st.st_uid != ::geteuid()) return io_fail(dir_error(dir, "is not owned by the current user"));
  // Read access for others is tolerated: mode 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return io_fail(dir_error(dir, "is writable by other users"));
  return {};
}

}  // namespace quarrix::client
