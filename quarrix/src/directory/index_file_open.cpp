/*
 * Opens a file by name and checks what was really opened before handing out the descriptor. The
 * type check runs on the descriptor, so replacing the entry afterwards cannot change its outcome.
 * The whole-file read builds on that open and limits the size twice, by the reported size and by
 * the bytes that arrive.
 */
#include "quarrix/src/directory/index_file_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quarrix {
namespace {

IoError refused(std::string what) { return IoError(IoErrorKind::InvalidInput, std::move(what)); }

}  // namespace

IoResult<int> open_regular_file(int dir_fd, const char* name, bool follow_link) {
  // O_NOFOLLOW covers only the last component of the name; links in the folders before it are
  // still followed.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // When links are followed, ELOOP means too many of them and is passed on as the system's
    // error.
    if (errno == ELOOP && !follow_link) return io_fail(refused("a link, not a file of the index folder"));
    return io_fail(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return io_fail(IoError::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return io_fail(refused("not a regular file"));
  }
  return fd;
}

IoResult<std::vector<std::uint8_t>> read_whole_index_file(int dir_fd, const char* name, std::size_t max_bytes) {
  auto fd = open_index_file(dir_fd, name);
  if (!fd) return io_fail(fd.error());
  // Closes the descriptor on every way out, including an exception from an allocation.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return io_fail(IoError::from_errno(errno));
  const auto too_large = [&] {
    return io_fail(
        refused("larger than " + std::to_string(max_bytes) + " bytes, more than an index file of its kind holds"));
  };
  // Refuses before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // Read to its end, which may lie elsewhere than the size seen if the file changes meanwhile.
  std::vector<std::uint8_t> content(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (content.size() > max_bytes) return too_large();
      // A full buffer has to grow, since a read of zero bytes would look like the end of the file.
      // The one byte beyond the limit shows an excess: with 100 bytes read and a limit of 1000,
      // the buffer grows to 1001.
      content.resize(std::min(max_bytes + 1, content.size() + 8192));
    }
    const ssize_t n = ::read(*fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(IoError::from_errno(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_large();
  content.resize(got);
  return content;
}

}  // namespace quarrix
