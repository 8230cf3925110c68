#pragma once
// Finds blocks of a table without reading them: a version 2 list of block entries, a version 3
// index, or a single block covering the whole data section.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/sstable/block_location.hpp"
#include "quarrix/sstable/sstable_index_v3.hpp"

namespace quarrix::sstable {

using LocatedBlock = std::pair<std::uint64_t, BlockLocation>;

class SSTableIndex {
 public:
  static SSTableIndex single_block(BlockLocation location) { return SSTableIndex(location); }
  static SSTableIndex from_list(std::vector<BlockIndexEntry> entries) { return SSTableIndex(std::move(entries)); }
  static SSTableIndex from_v3(SSTableIndexV3 index) { return SSTableIndex(std::move(index)); }

  // The first block whose stored last key is greater than or equal to `key`; none when every one is
  // smaller (never for a single block).
  IoResult<std::optional<LocatedBlock>> locate_with_key(std::span<const std::uint8_t> key) const;
  // The last block whose first ordinal is at most `ordinal`; none for a list without blocks.
  IoResult<std::optional<LocatedBlock>> locate_with_ord(std::uint64_t ordinal) const;
  // Block `block`, none past the last one.
  std::optional<BlockLocation> block(std::uint64_t block) const;

 private:
  explicit SSTableIndex(BlockLocation single) : index_(single) {}
  explicit SSTableIndex(std::vector<BlockIndexEntry> list) : index_(std::move(list)) {}
  explicit SSTableIndex(SSTableIndexV3 v3) : index_(std::move(v3)) {}

  std::variant<BlockLocation, std::vector<BlockIndexEntry>, SSTableIndexV3> index_;
};

// Reads a version 2 list index (a run of blocks with block-address values); "SSTable corruption"
// when it does not decode.
IoResult<SSTableIndex> sstable_index_load(OwnedBytes index_section);

}  // namespace quarrix::sstable
