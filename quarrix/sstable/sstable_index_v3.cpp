/*
 * Writes and searches an index in two linked parts: a map from last key to block number, and a
 * table from block number to address. A key lookup goes through the map and then the table, while
 * an ordinal lookup needs the table alone. Both parts number blocks by their position in the
 * writer's list, so they must be written from the same list in the same order.
 */
#include "quarrix/sstable/sstable_index_v3.hpp"

#include <cstring>

#include "platform/fst/builder.hpp"
#include "quarrix/sstable/sstable_error.hpp"

namespace quarrix::sstable {

namespace {

// Flattens the platform error's chain into one message.
IoError to_io_error(const plat::Error& error) { return IoError::other(error.chain()); }

}  // namespace

IoResult<std::uint64_t> write_index_v3(const std::vector<BlockIndexEntry>& blocks, CountingWriter& out) {
  // Writes nothing; the 0 returned as map length is what tells the dictionary's open to use a
  // single block.
  if (blocks.size() < 2) return 0;
  // The map is small (one key per block of ~4000 bytes); a small suffix registry is enough.
  std::vector<std::uint8_t> map_bytes;
  plat::fst::VectorSink sink(map_bytes);
  auto builder = plat::fst::MapBuilder::create(sink, plat::fst::BuilderOptions{std::size_t{1} << 12});
  if (!builder) return io_fail(to_io_error(builder.error()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (auto s = builder->insert(blocks[i].last_key, i); !s) return io_fail(to_io_error(s.error()));
  }
  if (auto s = builder->finish(); !s) return io_fail(to_io_error(s.error()));
  // The map is complete in memory by now, so a builder error leaves `out` untouched.
  if (auto s = out.write_all(map_bytes); !s) return tl::unexpected(s.error());

  BlockAddressTableWriter addresses;
  for (const BlockIndexEntry& block : blocks) {
    if (auto s = addresses.write(block.location); !s) return tl::unexpected(s.error());
  }
  if (auto s = addresses.flush_block(); !s) return tl::unexpected(s.error());
  // The length is taken after flush_block, so it covers whatever that call adds.
  if (auto s = out.write_le<std::uint64_t>(addresses.meta_bytes().size()); !s) return tl::unexpected(s.error());
  if (auto s = out.write_all(addresses.meta_bytes()); !s) return tl::unexpected(s.error());
  if (auto s = out.write_all(addresses.packed_bytes()); !s) return tl::unexpected(s.error());
  return map_bytes.size();
}

std::optional<SSTableIndexV3> SSTableIndexV3::open(OwnedBytes bytes, std::uint64_t fst_len) {
  // The first test keeps the subtraction in the second from wrapping. Eight bytes must follow the
  // map for the metadata length.
  if (fst_len > bytes.len() || bytes.len() - fst_len < 8) return std::nullopt;
  std::uint64_t meta_len;
  std::memcpy(&meta_len, bytes.data() + fst_len, 8);
  const std::uint64_t meta_start = fst_len + 8;
  // Compared by subtraction, since adding a damaged, huge meta_len to meta_start could overflow.
  // With 100 bytes and a map of 60, metadata starts at 68; a length of 12 makes it 68 to 80 and
  // leaves 80 to 100 for packed addresses.
  if (meta_len > bytes.len() - meta_start) return std::nullopt;
  auto addresses = BlockAddressTable::open(bytes.slice(meta_start, meta_start + meta_len),
                                           bytes.slice(meta_start + meta_len, bytes.len()));
  if (!addresses) return std::nullopt;
  auto map = plat::fst::Map::open(bytes.as_slice().first(fst_len));
  if (!map) return std::nullopt;
  SSTableIndexV3 index;
  index.map_ = std::move(*map);
  // The map was opened over these bytes, so they must live as long as it does. This relies on a
  // move of OwnedBytes leaving the underlying buffer in place.
  index.bytes_ = std::move(bytes);
  index.addresses_ = std::move(*addresses);
  return index;
}

IoResult<std::optional<std::pair<std::uint64_t, BlockLocation>>> SSTableIndexV3::locate_with_key(
    std::span<const std::uint8_t> key) const {
  // The stream begins at the first stored last key not below `key`, so a single step finds the
  // block.
  auto stream = map_.range().ge(key).into_stream();
  auto has = stream.next();
  if (!has) return fail_corrupt();
  if (!*has) return std::nullopt;
  const std::uint64_t block_num = stream.value();
  const auto location = addresses_.block_meta(block_num);
  // The map names a block that the address table lacks, so the two parts disagree.
  if (!location) return fail_corrupt();
  return std::pair{block_num, *location};
}

// Has no "none" result: a failed search is reported as corruption.
IoResult<std::pair<std::uint64_t, BlockLocation>> SSTableIndexV3::locate_with_ord(std::uint64_t ordinal) const {
  auto found = addresses_.binary_search_ord(ordinal);
  if (!found) return fail_corrupt();
  return *found;
}

}  // namespace quarrix::sstable
