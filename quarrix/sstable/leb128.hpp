#pragma once
// The varint of sorted-string tables: unsigned LEB128 (7 bits a byte, least significant group first,
// high bit set on every byte but the last). Not the engine's VInt, which marks the last byte instead.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarrix::sstable {

void write_vint_u64(std::uint64_t value, std::vector<std::uint8_t>& out);

// Reads one varint from the front of `cursor` and advances it; nothing when the bytes end first or
// the value does not fit in 64 bits.
std::optional<std::uint64_t> read_vint_u64(std::span<const std::uint8_t>& cursor);

}  // namespace quarrix::sstable
