#pragma once
// Bulk coding of 32 consecutive values of one width (at most 32) in the plain little-endian bit
// stream of BitpackedWriter, starting on a byte boundary: 4 * width bytes per group.

#include <cstdint>
#include <span>

namespace quarrix::bitpacker {

// Decodes 32 values from `in`, which must hold at least 4 * num_bits bytes; returns the bytes used.
std::size_t unpack32(std::span<const std::uint8_t> in, std::uint8_t num_bits, std::uint32_t* out);
// Encodes 32 values that fit in num_bits into `out` (4 * num_bits bytes); returns the bytes written.
std::size_t pack32(const std::uint32_t* in, std::uint8_t num_bits, std::uint8_t* out);

}  // namespace quarrix::bitpacker
