/*
 * Counts and copies bit ranges that may start in the middle of a byte, going byte by byte where
 * alignment allows.
 */
#include "platform/arrow/bitmap.hpp"

#include <bit>

namespace plat::arrow::bits {

std::int64_t count_set(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) {
  std::int64_t count = 0;
  std::int64_t i = offset;
  const std::int64_t end = offset + length;
  while (i < end && (i & 7) != 0) count += get(bitmap, i++);
  // Any bits left now start on a byte boundary; offset 5 with length 20 takes 3 single bits, two
  // whole bytes, then 1 bit.
  while (end - i >= 8) {
    count += std::popcount(bitmap[i >> 3]);
    i += 8;
  }
  while (i < end) count += get(bitmap, i++);
  return count;
}

std::vector<std::uint8_t> copy_range(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes_for(length)), 0);
  if ((offset & 7) == 0) {
    for (std::size_t b = 0; b < out.size(); ++b) out[b] = bitmap[(offset >> 3) + static_cast<std::int64_t>(b)];
    // Clears copied bits past the range; length 10 keeps the low 2 bits of the second byte.
    if (length & 7) out.back() &= static_cast<std::uint8_t>((1u << (length & 7)) - 1);
    return out;
  }
  for (std::int64_t i = 0; i < length; ++i) {
    if (get(bitmap, offset + i)) set(out.data(), i, true);
  }
  return out;
}

}  // namespace plat::arrow::bits
