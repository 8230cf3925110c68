#pragma once
// A byte source over a local bundle file, opened read-only. Its length is the file's size when it was
// opened; reads are positional, so concurrent readers do not disturb each other. The file is closed
// when the last reference goes.

#include <filesystem>
#include <memory>

#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"

namespace quarrix::client {

class LocalFileSource final : public ByteSource {
 public:
  // Takes ownership of the open descriptor `fd`.
  LocalFileSource(int fd, std::uint64_t len) : fd_(fd), len_(len) {}
  LocalFileSource(const LocalFileSource&) = delete;
  LocalFileSource& operator=(const LocalFileSource&) = delete;
  ~LocalFileSource() override;

  // Opens the file for reading and takes its size from the open file.
  static IoResult<std::shared_ptr<LocalFileSource>> open(const std::filesystem::path& path);

  // LocalFileSource { file: File { fd: 3 }, len: 100 }
  std::string debug_text() const override;
  // Past the length: unexpected end of file, "range S..E exceeds file length L".
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override;
  std::uint64_t len() const override { return len_; }
  void prefetch(std::span<const SourceRange>) const override {}

 private:
  int fd_;
  std::uint64_t len_;
};

// Fills `out` from file offset `offset` with positional reads. A read of 0 bytes (the file ended) is
// an unexpected end of file, "failed to fill the requested file range"; other errors are returned.
IoStatus read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace quarrix::client
