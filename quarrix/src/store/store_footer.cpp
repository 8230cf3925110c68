/*
 * Converts a document store's trailer to and from bytes, shifting integers byte by byte so the
 * layout does not depend on the host's byte order.
 */
#include "quarrix/src/store/store_footer.hpp"

#include <string>

namespace quarrix {

std::array<std::uint8_t, DocStoreFooter::kSize> DocStoreFooter::serialize() const {
  // Zero-filled, so the reserved bytes 13 to 27 are written as zeros.
  std::array<std::uint8_t, kSize> out{};
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(version >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset >> (8 * i));
  out[12] = compressor;
  return out;
}

IoResult<DocStoreFooter> DocStoreFooter::parse(const std::array<std::uint8_t, kSize>& bytes) {
  DocStoreFooter f;
  f.version = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one: 02 00 00 00 gives
  // 2.
  for (int i = 3; i >= 0; --i) f.version = (f.version << 8) | bytes[static_cast<std::size_t>(i)];
  if (f.version != 1 && f.version != 2) {
    return io_fail(IoError::invalid_data("Invalid doc store version " + std::to_string(f.version)));
  }
  for (int i = 7; i >= 0; --i) f.offset = (f.offset << 8) | bytes[4 + static_cast<std::size_t>(i)];
  f.compressor = bytes[12];
  if (f.compressor > 1) {
    return io_fail(IoError::invalid_data("unknown compressor id " + std::to_string(f.compressor)));
  }
  return f;
}

}  // namespace quarrix
