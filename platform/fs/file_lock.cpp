/*
 * Takes a whole-file write lock without waiting and ties it to a descriptor: the object owns that
 * descriptor, and closing it is what drops the lock.
 */
#include "platform/fs/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error(errno));
  // Must start zeroed: open-file-description locks require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 reaches to the end of the file, however far it grows.
  fl.l_len = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return std::optional<FileLock>(FileLock(fd));
    // Saved first, since close may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return std::optional<FileLock>();
    return fail(errno_error(err));
  }
}

}  // namespace plat
