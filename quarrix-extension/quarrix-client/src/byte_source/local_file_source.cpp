/*
 * Reads ranges of a regular file through one descriptor, held from open until the destructor
 * closes it. open records the length once, read_range checks requests against that number, and
 * read_exact_at fills the buffer. Positional reads leave the descriptor's file offset alone, so
 * concurrent readers do not disturb each other.
 */
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarrix-extension/quarrix-client/src/byte_source/read_buffer.hpp"
#include "quarrix/src/directory/index_file_open.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix::client {

LocalFileSource::~LocalFileSource() { ::close(fd_); }

IoResult<std::shared_ptr<LocalFileSource>> LocalFileSource::open(const std::filesystem::path& path) {
  // A pipe or a device at the path fails here rather than stall the open.
  auto opened = open_regular_file(AT_FDCWD, path.c_str(), true);
  if (!opened) {
    // Only an InvalidInput message is worded to follow "<path> is"; other errors pass through
    // unchanged.
    if (opened.error().kind() != IoErrorKind::InvalidInput) return io_fail(opened.error());
    return io_fail(IoError(IoErrorKind::InvalidInput, path_diagnostic(path) + " is " + opened.error().message()));
  }
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return io_fail(IoError::from_errno(err));
  }
  return std::make_shared<LocalFileSource>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::string LocalFileSource::debug_text() const {
  return struct_diagnostic("LocalFileSource",
                           {{"file", "File { fd: " + std::to_string(fd_) + " }"}, {"len", std::to_string(len_)}},
                           false);
}

IoStatus read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // pread may deliver less than requested: if 100 bytes at 500 yield 60, the next round requests
    // 40 at 560.
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    // Zero means end of file, for instance after the file shrank since open; without this exit the
    // loop would never finish.
    if (n == 0) return io_fail(IoError(IoErrorKind::UnexpectedEof, "failed to fill the requested file range"));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> LocalFileSource::read_range(std::uint64_t start, std::uint64_t end) const {
  // Comes before the empty-range case, so 300..200 of a 100-byte file is an error, while 80..50
  // gives an empty buffer.
  if (end > len_) {
    return io_fail(IoError(IoErrorKind::UnexpectedEof, "range " + std::to_string(start) + ".." + std::to_string(end) +
                                                           " exceeds file length " + std::to_string(len_)));
  }
  if (start >= end) return std::vector<std::uint8_t>();
  std::vector<std::uint8_t> buffer = zeroed_read_buffer(end - start);
  if (auto st = read_exact_at(fd_, start, buffer); !st) return io_fail(st.error());
  return buffer;
}

}  // namespace quarrix::client
