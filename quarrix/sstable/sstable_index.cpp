/*
 * Maps a key or an ordinal to a block number and location, whichever of three index forms is held.
 * A single block is answered directly, a version 2 list is binary searched, and a version 3 index
 * does its own search. The list is built once by decoding the index section with the same block
 * reader and key entries as table data, and the searches depend on its entries being in ascending
 * order.
 */
#include "quarrix/sstable/sstable_index.hpp"

#include <algorithm>

#include "quarrix/sstable/block_codec.hpp"
#include "quarrix/sstable/block_reader.hpp"
#include "quarrix/sstable/sstable_error.hpp"

namespace quarrix::sstable {

namespace {

bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

IoResult<std::optional<LocatedBlock>> SSTableIndex::locate_with_key(std::span<const std::uint8_t> key) const {
  // The sole block is the answer even for a key beyond its last one; the caller finds that out by
  // reading it.
  if (const auto* single = std::get_if<BlockLocation>(&index_)) return LocatedBlock{0, *single};
  if (const auto* list = std::get_if<std::vector<BlockIndexEntry>>(&index_)) {
    // With last keys "f", "m", "t", key "g" gives block 1, and so does "m" itself.
    const auto it = std::partition_point(list->begin(), list->end(),
                                         [&](const BlockIndexEntry& e) { return less(e.last_key, key); });
    if (it == list->end()) return std::nullopt;
    return LocatedBlock{static_cast<std::uint64_t>(it - list->begin()), it->location};
  }
  return std::get<SSTableIndexV3>(index_).locate_with_key(key);
}

IoResult<std::optional<LocatedBlock>> SSTableIndex::locate_with_ord(std::uint64_t ordinal) const {
  if (const auto* single = std::get_if<BlockLocation>(&index_)) return LocatedBlock{0, *single};
  if (const auto* list = std::get_if<std::vector<BlockIndexEntry>>(&index_)) {
    if (list->empty()) return std::nullopt;
    // Finds the first block starting after the ordinal, then steps back. With first ordinals 0,
    // 100, 250, ordinal 120 stops at block 2 and returns block 1; 900 returns block 2.
    auto it = std::partition_point(list->begin(), list->end(),
                                   [&](const BlockIndexEntry& e) { return e.location.first_ordinal <= ordinal; });
    // An ordinal below the first block's start stays on block 0, so a caller must not assume
    // first_ordinal <= ordinal.
    if (it != list->begin()) --it;
    return LocatedBlock{static_cast<std::uint64_t>(it - list->begin()), it->location};
  }
  auto found = std::get<SSTableIndexV3>(index_).locate_with_ord(ordinal);
  if (!found) return tl::unexpected(found.error());
  return std::optional<LocatedBlock>(*found);
}

std::optional<BlockLocation> SSTableIndex::block(std::uint64_t block) const {
  if (const auto* single = std::get_if<BlockLocation>(&index_)) {
    if (block == 0) return *single;
    return std::nullopt;
  }
  if (const auto* list = std::get_if<std::vector<BlockIndexEntry>>(&index_)) {
    if (block < list->size()) return (*list)[block].location;
    return std::nullopt;
  }
  return std::get<SSTableIndexV3>(index_).block(block);
}

IoResult<SSTableIndex> sstable_index_load(OwnedBytes index_section) {
  BlockReader reader(std::move(index_section));
  std::vector<BlockIndexEntry> entries;
  BlockValues values;
  std::vector<std::uint8_t> key;
  while (true) {
    auto has = reader.read_block();
    // Any read or decompression error is reported as corruption, not passed on.
    if (!has) return fail_corrupt();
    if (!*has) break;
    ByteView cursor = reader.block();
    if (!read_block_values(ValueKind::BlockAddr, cursor, values)) return fail_corrupt();
    std::size_t k = 0;
    KeyEntry entry;
    // Key prefixes start afresh in each block, as does `k`, which pairs the k-th key with the k-th
    // location.
    key.clear();
    while (true) {
      auto more = read_key_entry(cursor, entry);
      if (!more) return fail_corrupt();
      if (!*more) break;
      // A key without a location of its own makes the index corrupt.
      if (k >= values.locations.size() || !apply_key_entry(entry, key)) return fail_corrupt();
      entries.push_back(BlockIndexEntry{key, values.locations[k]});
      ++k;
    }
  }
  return SSTableIndex::from_list(std::move(entries));
}

}  // namespace quarrix::sstable
