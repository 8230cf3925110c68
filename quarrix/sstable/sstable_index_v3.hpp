#pragma once
// The version 3 block index: a finite-state-transducer map from every block's last key to the
// block's number, then u64 metadata length, the group metadata and the packed block addresses
// (block_address_table.hpp). The table writer appends the u64 map length after it.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/fst/map.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/sstable/block_address_table.hpp"
#include "quarrix/sstable/block_location.hpp"
#include "quarrix/sstable/sstable_sink.hpp"

namespace quarrix::sstable {

// Writes the index of `blocks` (nothing for fewer than two) and answers the map's byte length.
IoResult<std::uint64_t> write_index_v3(const std::vector<BlockIndexEntry>& blocks, CountingWriter& out);

class SSTableIndexV3 {
 public:
  // `bytes` is the index section without its final u64; nothing when it does not open.
  static std::optional<SSTableIndexV3> open(OwnedBytes bytes, std::uint64_t fst_len);

  // The first block whose last key is greater than or equal to `key`: none when every one is smaller;
  // "SSTable corruption" when the index is damaged.
  IoResult<std::optional<std::pair<std::uint64_t, BlockLocation>>> locate_with_key(std::span<const std::uint8_t> key) const;
  IoResult<std::pair<std::uint64_t, BlockLocation>> locate_with_ord(std::uint64_t ordinal) const;
  std::optional<BlockLocation> block(std::uint64_t block) const { return addresses_.block_meta(block); }

 private:
  plat::fst::Map map_;
  OwnedBytes bytes_;  // keeps the map's bytes alive
  BlockAddressTable addresses_;
};

}  // namespace quarrix::sstable
