/*
 * Takes an exclusive lock on a file in a folder and hands it back as a guard that owns the open
 * descriptor, so destroying the guard releases the lock.
 */
#include "quarrix/src/directory/os_file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarrix {
namespace {

class OsLockGuard final : public HeldLock::Guard {
 public:
  explicit OsLockGuard(int fd) : fd_(fd) {}
  ~OsLockGuard() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

tl::expected<HeldLock, LockAcquireError> acquire_os_file_lock(int dir_fd, const std::string& name, bool blocking) {
  // Write access is needed because an exclusive lock is refused on a descriptor opened only for
  // reading.
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  const auto refused = [&](const char* what) {
    return tl::unexpected(
        LockAcquireError::io_error(share(IoError(IoErrorKind::InvalidInput, "the lock file " + name + what))));
  };
  if (fd < 0) {
    if (errno == ELOOP) return refused(" is a link");
    return tl::unexpected(LockAcquireError::io_error(share(IoError::from_errno(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(" is not a regular file");
  }
  // Zeroing matters for l_pid too: Linux requires it to be 0 for open-file-description locks and
  // fails with EINVAL otherwise.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  for (;;) {
    if (::fcntl(fd, blocking ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) {
      return HeldLock(std::make_unique<OsLockGuard>(fd));
    }
    // Saved first, since close may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (!blocking) return tl::unexpected(LockAcquireError::lock_busy());
    return tl::unexpected(LockAcquireError::io_error(share(IoError::from_errno(err))));
  }
}

}  // namespace quarrix
