/*
 * Takes a file lock without waiting and keeps it for as long as the returned `ExportLock` owns the
 * descriptor. `try_acquire` opens the file, asks for the lock, reads what an earlier holder left
 * and only then writes its own process id. The id serves the log line alone; the system's lock,
 * not the file's content, decides who holds it.
 */
#include "tidewright/src/export/export_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tw {

namespace {

constexpr const char* kLockName = "lock";

plat::Error lock_error(const std::filesystem::path& path, int err) {
  return plat::errno_error(path.string(), err);
}

// Opens the lock file, never through a link: a link at its name is removed first.
plat::Result<plat::UniqueFd> open_lock_file(int dir_fd, const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    // `O_NOFOLLOW` makes a link fail with `ELOOP`, and `O_NONBLOCK` keeps the open from waiting on
    // a pipe or device; the type is checked once it is open.
    const int fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      plat::UniqueFd file(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return plat::fail(lock_error(path, errno));
      if (!S_ISREG(st.st_mode)) {
        return plat::fail(plat::Error(fmt::format("{} is not a file; the export keeps its lock there", path.string())));
      }
      return file;
    }
    const int err = errno;
    // Only one link is removed: if the second attempt meets another, the error is returned and the
    // loop ends.
    if (err != ELOOP || attempt > 0) return plat::fail(lock_error(path, err));
    if (::unlinkat(dir_fd, kLockName, 0) != 0 && errno != ENOENT) return plat::fail(lock_error(path, errno));
    spdlog::warn("Removed a link at {}: the export follows no link at names of its own", path.string());
  }
}

}  // namespace

ExportLock::~ExportLock() {
  // This runs before `fd_` closes, so the file is emptied under the lock and a next holder's id
  // cannot be erased.
  if (fd_.valid()) (void)::ftruncate(fd_.get(), 0);
}

plat::Result<std::optional<ExportLock>> ExportLock::try_acquire(int dir_fd, const std::filesystem::path& shown_dir) {
  const std::filesystem::path path = shown_dir / kLockName;
  auto file = open_lock_file(dir_fd, path);
  if (!file) return plat::fail(file.error());
  // Zero start and length cover the whole file, and this kind of lock needs `l_pid` to be zero.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(file->get(), F_OFD_SETLK, &fl) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return std::optional<ExportLock>();
    return plat::fail(lock_error(path, errno));
  }
  char held_by[32] = {};
  const ssize_t n = ::pread(file->get(), held_by, sizeof held_by - 1, 0);
  if (n > 0) {
    std::string holder(held_by, static_cast<std::size_t>(n));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    spdlog::info("Took over the export lock {} from an earlier run (process {}) that ended without letting it go",
                 path.string(), holder);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first because a shorter id would leave old digits behind: 99 written over 12345 would
  // keep the 45.
  if (::ftruncate(file->get(), 0) != 0 || ::pwrite(file->get(), pid.data(), pid.size(), 0) < 0) {
    return plat::fail(lock_error(path, errno));
  }
  return std::optional<ExportLock>(ExportLock(std::move(*file)));
}

}  // namespace tw
