#pragma once
// A byte range of a shared file handle, read only when asked. Cheap to copy; slicing never reads or
// copies bytes. A FileSlice is itself a file handle, so a slice can stand where a file is expected.

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "quarrix/ownedbytes/file_read_handle.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix {

class FileSlice final : public FileReadHandle {
 public:
  // The whole file.
  explicit FileSlice(SharedFileHandle handle);
  // A slice over bytes already in memory.
  explicit FileSlice(OwnedBytes bytes);
  // Length 0, over in-memory empty bytes.
  static FileSlice empty();

  std::size_t len() const override { return range_.end - range_.start; }
  // The absolute range inside the handle.
  ByteRange range() const { return range_; }
  const SharedFileHandle& handle() const { return handle_; }

  // The sub-slice of the relative range [from, to). Ranges outside the slice are programming errors
  // and throw std::out_of_range ("assertion failed: ...").
  FileSlice slice(std::size_t from, std::size_t to) const;
  FileSlice slice_from(std::size_t from) const { return slice(from, len()); }
  // The sub-slice, or nothing when [from, to) is not inside the slice: for offsets read from data.
  std::optional<FileSlice> try_slice(std::size_t from, std::size_t to) const;
  // [0, at) and [at, len).
  std::pair<FileSlice, FileSlice> split(std::size_t at) const;
  // The first `length` bytes.
  FileSlice prefix(std::size_t length) const { return slice(0, length); }

  // All bytes of the slice.
  IoResult<OwnedBytes> read_bytes() const;
  // The bytes of the relative range [from, to); `to` beyond the length throws std::out_of_range.
  IoResult<OwnedBytes> read_bytes_slice(std::size_t from, std::size_t to) const;
  // The first `to` bytes, deferred; `to` beyond the length throws std::out_of_range.
  std::future<IoResult<OwnedBytes>> read_bytes_slice_async(std::size_t to) const;

  // As a file handle: `range` is relative to this slice.
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override { return read_bytes_slice(range.start, range.end); }
  // "FileSlice(" + handle + ", start..end)"
  std::string debug_text() const override;

 private:
  FileSlice(SharedFileHandle handle, ByteRange range) : handle_(std::move(handle)), range_(range) {}

  SharedFileHandle handle_;
  ByteRange range_;
};

}  // namespace quarrix
