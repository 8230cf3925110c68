#pragma once
// What open_write returns: an 8,192-byte write buffer in front of one TerminableWriter. A file is
// complete only after terminate() succeeded; releasing the handle without it writes the buffered
// bytes into the inner writer (errors ignored) but finishes nothing.

#include <memory>
#include <string_view>
#include <vector>

#include "quarrix/src/directory/terminable_writer.hpp"

namespace quarrix {

class WriteHandle {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit WriteHandle(std::unique_ptr<TerminableWriter> inner);
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&& other) noexcept;
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;
  ~WriteHandle();

  IoResult<std::size_t> write(ByteSpan data);
  IoStatus write_all(ByteSpan data);
  IoStatus write_all(std::string_view text) { return write_all(as_bytes_of(text)); }
  IoStatus write_fmt(std::string_view text) { return write_all(as_bytes_of(text)); }
  // Writes the buffer out, then flushes the inner writer.
  IoStatus flush();
  // Writes the buffer out, flushes and terminates the inner writer, then releases it (in every case).
  IoStatus terminate();
  // The inner writer, after writing the buffer out.
  IoResult<std::unique_ptr<TerminableWriter>> into_inner();

 private:
  IoStatus flush_buffer();
  void release();

  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<TerminableWriter> inner_;
};

}  // namespace quarrix
