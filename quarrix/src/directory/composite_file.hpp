#pragma once
// A file holding one section per (field, sub-index), located through a table of contents at its end:
//   sections | table of contents | u32 LE length of the table
// The table: VInt entry count, then per entry the start offset as a VInt difference from the previous
// start, the field number (u32 LE) and the sub-index (VInt). A section runs to the next start, the
// last one to the start of the table.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

struct FileAddr {
  std::uint32_t field = 0;
  std::uint64_t idx = 0;
  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  std::size_t operator()(const FileAddr& a) const noexcept {
    return std::hash<std::uint64_t>()(a.idx * 0x9E3779B97F4A7C15ULL ^ a.field);
  }
};

class CompositeFile {
 public:
  // No sections: stands in for a missing optional component.
  static CompositeFile empty();
  // Reads the table of contents of a component body; the sections are not read.
  static IoResult<CompositeFile> open(const FileSlice& body);

  // The main section (sub-index 0) of `field`, or nothing. A section whose range lies outside the data
  // is invalid data.
  IoResult<std::optional<FileSlice>> open_read(std::uint32_t field) const { return open_read_with_idx(field, 0); }
  IoResult<std::optional<FileSlice>> open_read_with_idx(std::uint32_t field, std::uint64_t idx) const;

  // The sections' bytes (the body before the table).
  const FileSlice& data() const { return data_; }
  std::size_t num_sections() const { return offsets_.size(); }

 private:
  CompositeFile(FileSlice data, std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets)
      : data_(std::move(data)), offsets_(std::move(offsets)) {}

  FileSlice data_;
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets_;
};

}  // namespace quarrix
