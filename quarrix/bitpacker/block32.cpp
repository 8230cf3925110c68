/*
 * Converts 32 values at a time between plain integers and the packed stream, finding value i at
 * bit i * num_bits. Neither function checks lengths or keeps state, so callers provide full-size
 * buffers.
 */
#include "quarrix/bitpacker/block32.hpp"

#include <cstring>

namespace quarrix::bitpacker {

std::size_t unpack32(std::span<const std::uint8_t> in, std::uint8_t num_bits, std::uint32_t* out) {
  const std::size_t len = std::size_t{4} * num_bits;
  if (num_bits == 0) {
    std::memset(out, 0, 32 * sizeof(std::uint32_t));
    return 0;
  }
  // The one is 64 bits wide so that width 32 yields 0xFFFFFFFF instead of an undefined shift.
  const std::uint64_t mask = (std::uint64_t{1} << num_bits) - 1;
  // A padded copy lets every value take one 8-byte load without reading past the group.
  std::uint8_t padded[4 * 32 + 8];
  std::memcpy(padded, in.data(), len);
  std::memset(padded + len, 0, 8);
  std::size_t bit = 0;
  for (std::uint32_t i = 0; i < 32; ++i, bit += num_bits) {
    std::uint64_t word;
    std::memcpy(&word, padded + (bit >> 3), 8);
    out[i] = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
  }
  return len;
}

std::size_t pack32(const std::uint32_t* in, std::uint8_t num_bits, std::uint8_t* out) {
  const std::size_t len = std::size_t{4} * num_bits;
  if (len == 0) return 0;
  // Clearing comes first because values are ORed in and neighbours share bytes: at width 5, value
  // 1 has three bits in byte 0 and two in byte 1.
  std::memset(out, 0, len);
  for (std::uint32_t i = 0; i < 32; ++i) {
    const std::size_t bit = std::size_t{i} * num_bits;
    std::uint64_t v = std::uint64_t{in[i]} << (bit & 7);
    for (std::size_t b = bit >> 3; v != 0 && b < len; ++b, v >>= 8) out[b] |= static_cast<std::uint8_t>(v);
  }
  return len;
}

}  // namespace quarrix::bitpacker
