#include "platform/fs/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// A buffer of the standard size given back by a reader of this thread, for the next one: files are
// read one after another, and a fresh buffer would be taken from the system and faulted in each time.
struct SpareBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

SpareBuffer& spare_buffer() {
  thread_local SpareBuffer spare;
  return spare;
}

}  // namespace

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_),
      final_line_(other.final_line_),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      size_(other.size_),
      consumed_(other.consumed_),
      eof_(other.eof_) {
  other.fd_ = -1;
  other.capacity_ = other.size_ = other.consumed_ = 0;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
  if (buffer_ && capacity_ == kReadSize) {
    auto& spare = spare_buffer();
    spare.data = std::move(buffer_);
    spare.capacity = capacity_;
  }
}

Result<LineReader> LineReader::open(const std::filesystem::path& path, FinalLine final_line) {
  // Opened without blocking, so that a pipe under the name cannot hold the caller up; only a regular
  // file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_error(errno));
  LineReader reader(fd, final_line);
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

Result<std::string> LineReader::read_at(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd_, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Status LineReader::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno_error(errno));
  position_ = offset;
  size_ = 0;
  consumed_ = 0;
  eof_ = false;
  return {};
}

Status LineReader::fill() {
  // The unread bytes (the start of a line) move to the front; the buffer doubles when they take more
  // than half of it.
  if (consumed_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + consumed_, size_ - consumed_);
    size_ -= consumed_;
    consumed_ = 0;
  }
  if (capacity_ == 0) {
    if (auto& spare = spare_buffer(); spare.data) {
      buffer_ = std::move(spare.data);
      capacity_ = spare.capacity;
      spare.capacity = 0;
    }
  }
  if (capacity_ == 0 || size_ > capacity_ / 2) {
    const std::size_t capacity = std::max(kReadSize, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get() + size_, capacity_ - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(buffer_.get() + size_, 0, kPadding);
      return fail(errno_error(errno));
    }
    size_ += static_cast<std::size_t>(n);
    std::memset(buffer_.get() + size_, 0, kPadding);
    if (n == 0) eof_ = true;
    return {};
  }
}

Result<std::optional<std::string_view>> LineReader::next_line() {
  std::size_t scanned = consumed_;
  for (;;) {
    const void* nl = size_ > scanned ? std::memchr(buffer_.get() + scanned, '\n', size_ - scanned) : nullptr;
    if (nl != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get()) + 1;
      const std::string_view line(buffer_.get() + consumed_, end - consumed_);
      position_ += line.size();
      consumed_ = end;
      return std::optional<std::string_view>(line);
    }
    if (eof_) return rest_at_end();
    // `fill` moves the unread bytes to the front: what was scanned of them needs no second look.
    scanned = size_ - consumed_;
    const std::size_t before = scanned;
    if (auto st = fill(); !st) return fail(st.error());
    if (eof_ && size_ == before) return rest_at_end();
  }
}

std::optional<std::string_view> LineReader::rest_at_end() {
  if (final_line_ != FinalLine::Take || consumed_ >= size_) return std::nullopt;
  // The `kPadding` zero bytes after `size_` follow this line too.
  const std::string_view line(buffer_.get() + consumed_, size_ - consumed_);
  position_ += line.size();
  consumed_ = size_;
  return line;
}

}  // namespace plat
