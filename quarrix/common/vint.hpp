#pragma once
// The engine's variable-length unsigned integer: 7 bits a byte, least significant group first, the
// high bit set on the LAST byte only (5 is 0x85, 128 is 0x00 0x81). Not to be mixed with the
// continuation-bit encoding of the sorted-string tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

inline constexpr std::size_t kMaxVIntU64Bytes = 10;

// Writes the encoding into `buffer` and returns its length (1 to 10).
std::size_t vint_encode_u64(std::uint64_t value, std::array<std::uint8_t, kMaxVIntU64Bytes>& buffer);
// Appends the encoding.
inline void vint_write_u64(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>(value & 0x7F));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value | 0x80));
}

// Decodes one value and advances `cursor` past it. Input that ends before the last byte is
// "Reach end of buffer while reading VInt"; more than 10 bytes, or bits beyond 64, are refused as
// "Corrupted data. Invalid VInt 64" (both invalid data).
IoResult<std::uint64_t> vint_read_u64(std::span<const std::uint8_t>& cursor);
IoResult<std::uint64_t> vint_read_u64(OwnedBytes& cursor);

// Decodes a u32 from the start of `bytes`: the value and the number of bytes used. Reads at most 5
// bytes; a truncated or over-long encoding, or a value above u32, is "Corrupted data. Invalid VInt 32".
IoResult<std::pair<std::uint32_t, std::size_t>> read_vint_u32(std::span<const std::uint8_t> bytes);

}  // namespace quarrix
