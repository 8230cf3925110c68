#pragma once
// Reads a file line by line from a byte offset through an 8 KiB buffer. Only complete lines (ending in
// a line feed) are handed out: a last line that is still being written stays unread, so a reader that
// comes back later gets it whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "platform/error/error.hpp"

namespace plat {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  static Result<LineReader> open(const std::filesystem::path& path);

  // The file's current size.
  Result<std::uint64_t> size() const;
  // Which file is open: its device and inode.
  Result<std::pair<std::uint64_t, std::uint64_t>> identity() const;
  // Continue reading at `offset`.
  Status seek(std::uint64_t offset);

  // The next complete line, line feed included; none at the end of the file or when only an
  // unfinished line is left. The view stays valid until the next call.
  Result<std::optional<std::string_view>> next_line();

  // The offset just past the last line handed out.
  std::uint64_t position() const { return position_; }

 private:
  explicit LineReader(int fd) : fd_(fd) {}
  Status fill();

  int fd_ = -1;
  std::uint64_t position_ = 0;
  std::string buffer_;      // bytes read but not yet handed out
  std::size_t consumed_ = 0;  // of `buffer_`, already handed out
  std::string line_;
  bool eof_ = false;
};

}  // namespace plat
