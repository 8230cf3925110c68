#pragma once
// Blocks of 128 u32 values in the four-lane layout of postings and positions: value i lies in lane
// i mod 4 at slot i / 4; each lane's 32 slots form one least-significant-bit-first stream of
// width-bit values cut into 32-bit words, and the block is `width` groups of four little-endian
// words (word k of lanes 0 to 3). A block takes 16 * width bytes; width 0 takes none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarrix::bitpacker {

inline constexpr std::size_t kBlockLen = 128;

// The number of significant bits of the largest of the 128 values (0 when all are 0).
std::uint8_t num_bits_128(const std::uint32_t* values);

// Appends the packed block (16 * num_bits bytes). Values must fit in num_bits (at most 32).
void pack128(const std::uint32_t* values, std::uint8_t num_bits, std::vector<std::uint8_t>& out);
// Decodes one block; nothing when the width is above 32 or `in` is shorter than 16 * num_bits bytes.
// Otherwise the number of bytes consumed.
std::optional<std::size_t> unpack128(std::span<const std::uint8_t> in, std::uint8_t num_bits, std::uint32_t* out);

}  // namespace quarrix::bitpacker
