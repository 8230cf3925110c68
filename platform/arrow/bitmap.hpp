#pragma once
// Bit helpers for validity bitmaps and boolean values (least significant bit first).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat::arrow::bits {

inline bool get(const std::uint8_t* bitmap, std::int64_t i) { return (bitmap[i >> 3] >> (i & 7)) & 1; }

inline void set(std::uint8_t* bitmap, std::int64_t i, bool value) {
  if (value) {
    bitmap[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  } else {
    bitmap[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
  }
}

inline std::int64_t bytes_for(std::int64_t bit_count) { return (bit_count + 7) / 8; }

// Number of set bits among `length` bits starting at bit `offset`.
std::int64_t count_set(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length);

// `length` bits starting at bit `offset`, copied to start at bit 0; trailing bits of the last byte
// are zero.
std::vector<std::uint8_t> copy_range(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length);

}  // namespace plat::arrow::bits
