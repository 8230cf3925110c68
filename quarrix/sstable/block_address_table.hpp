#pragma once
// The block addresses of a version 3 index: the byte range and first ordinal of every block, in
// groups of 128, each group stored as a fitted straight line plus bit-packed deviations from it.
//
// Group metadata (36 bytes, little-endian): u64 offset of the group's packed bytes, u64 start of its
// first block, u64 first ordinal of its first block, u32 start slope, u32 ordinal slope, u8 ordinal
// width, u8 start width, u16 count - 1. Packed, per block j >= 1: start (start width bits), first
// ordinal (ordinal width bits); then the end of the group's last block; each stored as its deviation
// from the line plus 2^(width - 1). Each group's packed bytes begin on a byte boundary.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/sstable/block_location.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::sstable {

inline constexpr std::size_t kBlockGroupLen = 128;
inline constexpr std::size_t kBlockGroupMetaLen = 36;

class BlockAddressTableWriter {
 public:
  BlockAddressTableWriter() { buffer_.reserve(kBlockGroupLen); }

  // Appends one block's location; flushes the group once it holds 128.
  IoStatus write(const BlockLocation& location);
  // Flushes the partial group. A group whose addresses stray so far from its fitted line that a
  // deviation needs more than 55 bits would be unreadable: refused (InvalidInput).
  IoStatus flush_block();

  const std::vector<std::uint8_t>& meta_bytes() const { return meta_; }
  const std::vector<std::uint8_t>& packed_bytes() const { return packed_; }

 private:
  std::vector<BlockLocation> buffer_;
  std::vector<std::uint8_t> meta_;
  std::vector<std::uint8_t> packed_;
};

class BlockAddressTable {
 public:
  BlockAddressTable() = default;
  // Nothing when the metadata length is not a multiple of 36.
  static std::optional<BlockAddressTable> open(OwnedBytes meta, OwnedBytes packed);

  std::size_t num_groups() const { return meta_.len() / kBlockGroupMetaLen; }

  // The location of block `block`: nothing past the table, or when its group's bytes are damaged.
  std::optional<BlockLocation> block_meta(std::uint64_t block) const;
  // The number and location of the block holding `ordinal`: the last block whose first ordinal is
  // at most it. Nothing for an empty or damaged table.
  std::optional<std::pair<std::uint64_t, BlockLocation>> binary_search_ord(std::uint64_t ordinal) const;

 private:
  struct GroupMeta {
    std::uint64_t offset;
    std::uint64_t start;
    std::uint64_t ordinal;
    std::uint32_t start_slope;
    std::uint32_t ordinal_slope;
    std::uint8_t ordinal_width;
    std::uint8_t start_width;
    std::uint32_t count;
  };
  std::optional<GroupMeta> group(std::size_t g) const;
  std::optional<BlockLocation> block_addr_in_group(const GroupMeta& meta, std::uint64_t k) const;
  std::optional<std::uint64_t> ordinal_in_group(const GroupMeta& meta, std::uint64_t k) const;

  OwnedBytes meta_;
  OwnedBytes packed_;
};

}  // namespace quarrix::sstable
