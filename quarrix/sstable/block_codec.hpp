#pragma once
// The content of one block: its value section (by the kind of value the table carries), then one
// key entry per key, prefix-coded against the previous key of the block.

#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/sstable/block_location.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::sstable {

using ByteView = std::span<const std::uint8_t>;

// Largest block content either side accepts: blocks hold a few kilobytes of keys; only a single
// huge key makes one bigger, and a reader must not trust a compressed frame's claimed size beyond it.
inline constexpr std::size_t kMaxBlockContent = std::size_t{16} << 20;

enum class ValueKind {
  None,       // dictionaries: no value section
  Range,      // column-name tables: a byte range per key
  BlockAddr,  // version 2 list indexes: a block location per key
};

struct ValueRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

// Collects the values of the current block and writes its value section.
class BlockValueWriter {
 public:
  explicit BlockValueWriter(ValueKind kind) : kind_(kind) {}
  ValueKind kind() const { return kind_; }

  // A range must start where the block's previous range ended (a caller fault otherwise).
  void write_range(ValueRange range);
  void write_block_addr(const BlockLocation& location);
  // Appends the value section of the block and forgets its values.
  void serialize_block(std::vector<std::uint8_t>& out);

 private:
  ValueKind kind_;
  std::vector<std::uint64_t> offsets_;      // Range
  std::vector<BlockLocation> locations_;    // BlockAddr
};

// The decoded value section of one block.
struct BlockValues {
  std::vector<ValueRange> ranges;
  std::vector<BlockLocation> locations;
};

// Reads the value section from the front of `cursor` and advances past it; "SSTable corruption"
// when it does not decode.
IoStatus read_block_values(ValueKind kind, ByteView& cursor, BlockValues& values);

// One key entry: the key is the first `keep` bytes of the previous key, then `suffix`.
struct KeyEntry {
  std::uint64_t keep = 0;
  ByteView suffix;
};

// Appends the entry's header and suffix.
void write_key_entry(std::size_t keep, ByteView suffix, std::vector<std::uint8_t>& out);
// The next entry from `cursor`: false when the cursor is empty, "SSTable corruption" when an entry
// runs past the block.
IoResult<bool> read_key_entry(ByteView& cursor, KeyEntry& entry);

// Rebuilds the key of `entry` in `key` (the previous key); "SSTable corruption" when it keeps more
// bytes than the previous key has.
IoStatus apply_key_entry(const KeyEntry& entry, std::vector<std::uint8_t>& key);

}  // namespace quarrix::sstable
