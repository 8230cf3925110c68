/*
 * Converts unsigned integers to and from 7-bit groups, lowest group first, with the high bit
 * marking the final byte. The readers collect groups until they meet that mark and fail if the
 * input ends or the value grows too wide. Cursors move only after a successful decode.
 */
#include "quarrix/common/vint.hpp"

namespace quarrix {

std::size_t vint_encode_u64(std::uint64_t value, std::array<std::uint8_t, kMaxVIntU64Bytes>& buffer) {
  std::size_t n = 0;
  while (value >= 128) {
    buffer[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  // The value is below 128 here, so the high bit is free for the mark; zero still takes one byte,
  // 0x80.
  buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
  return n;
}

IoResult<std::uint64_t> vint_read_u64(std::span<const std::uint8_t>& cursor) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    const std::uint8_t b = cursor[i];
    const std::uint64_t group = b & 0x7F;
    // The tenth byte may carry only bit 63; anything more does not fit.
    if (shift >= 64 || (shift == 63 && group > 1)) {
      return io_fail(IoError::invalid_data("Corrupted data. Invalid VInt 64"));
    }
    // The check above keeps the shift at 63 or less; shifting by 64 would be undefined.
    value |= group << shift;
    shift += 7;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  return io_fail(IoError::invalid_data("Reach end of buffer while reading VInt"));
}

IoResult<std::uint64_t> vint_read_u64(OwnedBytes& cursor) {
  std::span<const std::uint8_t> span = cursor.as_slice();
  auto value = vint_read_u64(span);
  // The span now holds what is left, so the difference in length is the number of bytes used.
  if (value) cursor.advance(cursor.len() - span.size());
  return value;
}

IoResult<std::pair<std::uint32_t, std::size_t>> read_vint_u32(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 5; ++i) {
    const std::uint8_t b = bytes[i];
    // Five groups reach 35 bits, so the sum is kept in 64 bits for the range check below to see
    // the excess.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) {
      if (value > 0xFFFFFFFFULL) break;
      return std::pair{static_cast<std::uint32_t>(value), i + 1};
    }
  }
  return io_fail(IoError::invalid_data("Corrupted data. Invalid VInt 32"));
}

}  // namespace quarrix
