/*
 * Represents part of a file as a shared handle plus an absolute byte range. Slicing only adds
 * offsets and keeps the same handle, so a slice of a slice still reads straight from the original.
 * Reads check the relative range, shift it by the range's start and pass it to the handle.
 */
#include "quarrix/common/file_slice.hpp"

#include <stdexcept>

namespace quarrix {

// The length is read from the member, since the parameter has been moved from by then; this relies
// on handle_ being declared before range_.
FileSlice::FileSlice(SharedFileHandle handle) : handle_(std::move(handle)), range_{0, handle_->len()} {}

FileSlice::FileSlice(OwnedBytes bytes) : FileSlice(std::make_shared<const OwnedBytes>(std::move(bytes))) {}

FileSlice FileSlice::empty() { return FileSlice(OwnedBytes::empty()); }

FileSlice FileSlice::slice(std::size_t from, std::size_t to) const {
  const std::size_t start = range_.start + from;
  const std::size_t end = range_.start + to;
  // Comparing `from` with the length also catches sums that wrap around. A start equal to the
  // length is allowed and gives an empty slice.
  if (from > len() || start > range_.end) throw std::out_of_range("assertion failed: start <= orig_range.end");
  if (to < from) throw std::out_of_range("assertion failed: end >= start");
  if (to > len() || end > range_.end) throw std::out_of_range("assertion failed: end <= orig_range.end");
  return FileSlice(handle_, {start, end});
}

std::optional<FileSlice> FileSlice::try_slice(std::size_t from, std::size_t to) const {
  // from <= to <= len() keeps both sums below within the current range, so they cannot wrap.
  if (from > to || to > len()) return std::nullopt;
  return FileSlice(handle_, {range_.start + from, range_.start + to});
}

std::pair<FileSlice, FileSlice> FileSlice::split(std::size_t at) const { return {slice(0, at), slice(at, len())}; }

IoResult<OwnedBytes> FileSlice::read_bytes() const { return handle_->read_bytes(range_); }

IoResult<OwnedBytes> FileSlice::read_bytes_slice(std::size_t from, std::size_t to) const {
  if (to > len()) {
    throw std::out_of_range("end of requested range exceeds the fileslice length (" + std::to_string(to) + " > " +
                            std::to_string(len()) + ")");
  }
  if (from > to) throw std::out_of_range("assertion failed: end >= start");
  return handle_->read_bytes({range_.start + from, range_.start + to});
}

std::future<IoResult<OwnedBytes>> FileSlice::read_bytes_slice_async(std::size_t to) const {
  // Thrown by the call itself, not delivered through the future.
  if (to > len()) throw std::out_of_range("`to` exceeds the fileslice length");
  return handle_->read_bytes_async({range_.start, range_.start + to});
}

std::string FileSlice::debug_text() const {
  return "FileSlice(" + handle_->debug_text() + ", " + std::to_string(range_.start) + ".." +
         std::to_string(range_.end) + ")";
}

}  // namespace quarrix
