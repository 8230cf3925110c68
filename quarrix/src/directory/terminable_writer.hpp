#pragma once
// The sink behind a WriteHandle: one per directory kind; the footer writer wraps one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class TerminableWriter {
 public:
  virtual ~TerminableWriter() = default;

  // Writes some of `data` and returns how many bytes were taken.
  virtual IoResult<std::size_t> write(ByteSpan data) = 0;
  // Writes the first non-empty buffer only.
  virtual IoResult<std::size_t> write_vectored(std::span<const ByteSpan> buffers);
  virtual bool is_write_vectored() const { return false; }
  virtual IoStatus flush() = 0;
  // Repeats `write` until everything is taken; an interrupted write is retried, a write that takes
  // nothing fails with "failed to write whole buffer" (write zero).
  virtual IoStatus write_all(ByteSpan data);
  virtual IoStatus write_all_vectored(std::span<const ByteSpan> buffers);
  IoStatus write_fmt(std::string_view text) { return write_all(as_bytes_of(text)); }
  // Finishes the file. Called once; the writer is released afterwards.
  virtual IoStatus terminate() = 0;
};

}  // namespace quarrix
