#pragma once
// Writes a sorted-string table from keys given in strictly increasing byte order: keys are
// prefix-coded within blocks of a little over 4000 bytes of keys, blocks above 2048 bytes of content
// are zstd-compressed when that saves space, and the table ends with its block index and a footer.
//
// Table: blocks (u32 length + 1, u8 compressed flag, payload), u32 0, the index, then the footer
// u64 index offset, u64 number of keys, u32 version. Version 3 (what the engine writes) puts the
// finite-state-transducer map of the blocks' last keys and the block address table in the index,
// ending with the u64 map length; version 2 (still read) a run of blocks mapping last keys to block
// locations.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarrix/sstable/block_codec.hpp"
#include "quarrix/sstable/sstable_sink.hpp"

namespace quarrix::sstable {

struct ZstdCompressor;

inline constexpr std::size_t kBlockKeysTarget = 4000;
inline constexpr std::size_t kCompressAbove = 2048;
inline constexpr int kZstdLevel = 3;

// Cuts `left` (the last key of a block) to a key k with left <= k < right, as short as the first
// differing byte allows. `left` must be smaller than `right` (a caller fault otherwise).
void shorten_block_key(std::vector<std::uint8_t>& left, std::span<const std::uint8_t> right);

// Delta-codes keys into blocks and records one index entry per block written.
class BlockTableCore {
 public:
  BlockTableCore(CountingWriter& out, ValueKind kind);
  ~BlockTableCore();

  // A key not greater than the previous one is a caller fault (throws std::logic_error). The value
  // given must match the kind of the table.
  IoStatus insert(std::span<const std::uint8_t> key, const ValueRange* range = nullptr,
                  const BlockLocation* location = nullptr);
  // Writes the current block, recording its full last key.
  IoStatus finish_blocks();

  std::uint64_t num_terms() const { return num_terms_; }
  std::vector<BlockIndexEntry>& index() { return index_; }

 private:
  IoStatus flush_block();

  CountingWriter* out_;
  std::vector<std::uint8_t> previous_key_;
  std::vector<std::uint8_t> block_;
  std::vector<std::uint8_t> content_;
  BlockValueWriter values_;
  std::vector<BlockIndexEntry> index_;
  std::uint64_t num_terms_ = 0;
  std::uint64_t first_ordinal_ = 0;
  std::unique_ptr<ZstdCompressor> zstd_;
};

class SSTableWriter {
 public:
  // `version` 3, or 2 for the older list index.
  explicit SSTableWriter(SSTableSink& sink, ValueKind kind = ValueKind::None, std::uint32_t version = 3);
  ~SSTableWriter();

  // For tables without values.
  IoStatus insert(std::span<const std::uint8_t> key);
  IoStatus insert(std::string_view key) {
    return insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  // For range tables: ranges of one block follow each other.
  IoStatus insert(std::span<const std::uint8_t> key, ValueRange range);

  // Writes the last block, the end marker, the index and the footer, and flushes the sink.
  IoStatus finish();

  std::uint64_t num_terms() const { return core_.num_terms(); }

 private:
  CountingWriter out_;
  ValueKind kind_;
  std::uint32_t version_;
  BlockTableCore core_;
};

}  // namespace quarrix::sstable
