/*
 * Encodes a u64 in one to ten bytes and decodes it with a length and 64-bit range check.
 */
#include "quarrix/sstable/leb128.hpp"

namespace quarrix::sstable {

void write_vint_u64(std::uint64_t value, std::vector<std::uint8_t>& out) {
  // 300 becomes 0xAC 0x02: low seven bits with the high bit set, then 300 >> 7 = 2.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint64_t> read_vint_u64(std::span<const std::uint8_t>& cursor) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < cursor.size() && i < 10; ++i) {
    const std::uint8_t b = cursor[i];
    const std::uint64_t group = b & 0x7F;
    // The tenth group is shifted by 63, so only its lowest bit fits.
    if (i == 9 && group > 1) return std::nullopt;  // more than 64 bits
    value |= group << (7 * i);
    if ((b & 0x80) == 0) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace quarrix::sstable
