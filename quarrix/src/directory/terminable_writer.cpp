/*
 * Builds the complete-write and multi-buffer calls on the single write a sink supplies, which may
 * take fewer bytes than it is offered.
 */
#include "quarrix/src/directory/terminable_writer.hpp"

namespace quarrix {

IoResult<std::size_t> TerminableWriter::write_vectored(std::span<const ByteSpan> buffers) {
  for (const ByteSpan& b : buffers) {
    // Empty buffers are skipped because a result of 0 for one would look like a sink that takes
    // nothing.
    if (!b.empty()) return write(b);
  }
  return std::size_t{0};
}

IoStatus TerminableWriter::write_all(ByteSpan data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return io_fail(n.error());
    }
    if (*n == 0) return io_fail(IoError::write_zero());
    data = data.subspan(*n);
  }
  return {};
}

IoStatus TerminableWriter::write_all_vectored(std::span<const ByteSpan> buffers) {
  for (const ByteSpan& b : buffers) {
    if (auto st = write_all(b); !st) return st;
  }
  return {};
}

}  // namespace quarrix
