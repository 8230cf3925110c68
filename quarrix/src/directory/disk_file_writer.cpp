/*
 * Wraps a POSIX descriptor it owns: write may accept fewer bytes than offered and returns that
 * count, and only terminate asks for the data to reach storage.
 */
#include "quarrix/src/directory/disk_file_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace quarrix {

DiskFileWriter::~DiskFileWriter() { ::close(fd_); }

IoResult<std::size_t> DiskFileWriter::write(ByteSpan data) {
  const ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return io_fail(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

IoStatus DiskFileWriter::terminate() {
  if (::fsync(fd_) != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

}  // namespace quarrix
