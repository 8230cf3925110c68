#include "platform/fs/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      consumed_(other.consumed_),
      line_(std::move(other.line_)),
      eof_(other.eof_) {
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
  // Opened without blocking, so that a pipe under the name cannot hold the caller up; only a regular
  // file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_error(errno));
  LineReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
  return reader;
}

Result<std::uint64_t> LineReader::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::pair<std::uint64_t, std::uint64_t>> LineReader::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

Status LineReader::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno_error(errno));
  position_ = offset;
  buffer_.clear();
  consumed_ = 0;
  eof_ = false;
  return {};
}

Status LineReader::fill() {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kBufferSize);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + old, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      buffer_.resize(old);
      return fail(errno_error(errno));
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    return {};
  }
}

Result<std::optional<std::string_view>> LineReader::next_line() {
  std::size_t scanned = consumed_;
  for (;;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned);
    if (nl != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1;
      line_.assign(buffer_, consumed_, end - consumed_);
      position_ += line_.size();
      consumed_ = end;
      return std::optional<std::string_view>(line_);
    }
    if (eof_) return std::optional<std::string_view>();
    scanned = buffer_.size() - consumed_;
    if (auto st = fill(); !st) return fail(st.error());
    // `fill` moved the unread bytes to the front.
    scanned = std::min(scanned, buffer_.size());
    if (eof_ && buffer_.size() == scanned) return std::optional<std::string_view>();
  }
}

}  // namespace plat
