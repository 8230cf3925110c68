#pragma once
// Reads a file line by line from a byte offset through a buffer filled in large reads. By default only
// complete lines (ending in a line feed) are handed out: a last line that is still being written stays
// unread, so a reader that comes back later gets it whole. A reader of files that are done being
// written (nothing will come back for the rest) takes that last line as it stands instead. Lines are views into the buffer, and every line is
// followed there by at least `kPadding` readable bytes (the next bytes of the file, or zeros), so that
// a parser which reads ahead in blocks can read a line where it lies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "platform/error/error.hpp"

namespace plat {

// What a reader does with bytes after the last line feed at the end of the file.
enum class FinalLine {
  Wait,  // the line may still be being written: left unread
  Take,  // the file is complete: handed out as its last line
};

class LineReader {
 public:
  // The buffer's size, most of it filled by each read; it doubles only for a line longer than half of
  // it. A buffer of this size is passed on to the next reader opened on the same thread.
  static constexpr std::size_t kReadSize = std::size_t{128} << 10;
  // Readable bytes after the end of every line handed out.
  static constexpr std::size_t kPadding = 64;

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  static Result<LineReader> open(const std::filesystem::path& path, FinalLine final_line = FinalLine::Wait);

  // The file's current size.
  Result<std::uint64_t> size() const;
  // Which file is open: its device and inode.
  Result<std::pair<std::uint64_t, std::uint64_t>> identity() const;
  // Continue reading at `offset`.
  Status seek(std::uint64_t offset);
  // Up to `length` bytes at `offset`, fewer at the end of the file; the reading position stays.
  Result<std::string> read_at(std::uint64_t offset, std::size_t length) const;

  // The next complete line, line feed included; none at the end of the file or when only an
  // unfinished line is left (with `FinalLine::Take`, that line without a line feed comes first). The
  // view stays valid until the next call.
  Result<std::optional<std::string_view>> next_line();

  // The offset just past the last line handed out.
  std::uint64_t position() const { return position_; }

 private:
  LineReader(int fd, FinalLine final_line) : fd_(fd), final_line_(final_line) {}
  Status fill();
  // At the end of the file: the unfinished rest as a line when it is taken, else none.
  std::optional<std::string_view> rest_at_end();

  int fd_ = -1;
  FinalLine final_line_ = FinalLine::Wait;
  std::uint64_t position_ = 0;
  // `capacity_` + `kPadding` bytes; [consumed_, size_) read but not yet handed out, and the `kPadding`
  // bytes after `size_` zero.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t consumed_ = 0;
  bool eof_ = false;
};

}  // namespace plat
