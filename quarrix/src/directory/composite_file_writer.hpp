#pragma once
// Writes a composite file (the layout CompositeFile reads): sections one after the other, then the
// table of contents and its u32 LE length, then the write handle is terminated.

#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/write_handle.hpp"

namespace quarrix {

class CompositeFileWriter {
 public:
  explicit CompositeFileWriter(WriteHandle out) : out_(std::move(out)) {}

  // Starts the section of (field, idx) at the current position; it runs until the next section starts
  // or the file is closed. An address opened before is a caller fault (std::logic_error).
  void open_section(std::uint32_t field, std::uint64_t idx = 0);
  // Writes into the current section.
  IoStatus write(std::span<const std::uint8_t> bytes);
  // Opens the main section of `field`, writes `bytes` and flushes.
  IoStatus write_whole_section(std::uint32_t field, std::span<const std::uint8_t> bytes);
  std::uint64_t written_bytes() const { return written_; }
  // Writes the table of contents and terminates the file.
  IoStatus close();

 private:
  WriteHandle out_;
  std::uint64_t written_ = 0;
  std::vector<std::pair<FileAddr, std::uint64_t>> sections_;
  std::unordered_set<FileAddr, FileAddrHash> opened_;
};

}  // namespace quarrix
