/*
 * Encodes and decodes what a block contains: a value section, then prefix-coded key entries.
 * Values are collected by the writer and emitted as variable-length integers holding differences,
 * which the reader adds up again while checking for overflow. Reading functions advance the
 * caller's cursor, so the value section must be read before the key entries. Keys are rebuilt in
 * order, each from the one before it.
 */
#include "quarrix/sstable/block_codec.hpp"

#include <stdexcept>

#include "quarrix/sstable/leb128.hpp"
#include "quarrix/sstable/sstable_error.hpp"

namespace quarrix::sstable {

// Adjoining ranges share a boundary, so n ranges are kept as n + 1 offsets.
void BlockValueWriter::write_range(ValueRange range) {
  if (offsets_.empty()) {
    offsets_.push_back(range.start);
  } else if (offsets_.back() != range.start) {
    throw std::logic_error("assertion failed: range.start == previous range end");
  }
  offsets_.push_back(range.end);
}

void BlockValueWriter::write_block_addr(const BlockLocation& location) { locations_.push_back(location); }

void BlockValueWriter::serialize_block(std::vector<std::uint8_t>& out) {
  switch (kind_) {
    case ValueKind::None:
      return;
    case ValueKind::Range: {
      // The count is of offsets, not ranges. Ranges 10 to 14 and 14 to 20 are written as 3, 10, 4,
      // 6; a block without ranges is just 0.
      write_vint_u64(offsets_.size(), out);
      std::uint64_t previous = 0;
      for (std::uint64_t offset : offsets_) {
        write_vint_u64(offset - previous, out);
        previous = offset;
      }
      offsets_.clear();
      return;
    }
    case ValueKind::BlockAddr: {
      write_vint_u64(locations_.size(), out);
      // The start is written even for an empty list because the reader expects it. Later starts
      // are not written: the reader takes them from the previous end, so locations must be
      // contiguous.
      write_vint_u64(locations_.empty() ? 0 : locations_.front().start, out);
      std::uint64_t previous_ordinal = 0;
      for (const BlockLocation& location : locations_) {
        write_vint_u64(location.end - location.start, out);
        write_vint_u64(location.first_ordinal - previous_ordinal, out);
        previous_ordinal = location.first_ordinal;
      }
      locations_.clear();
      return;
    }
  }
}

IoStatus read_block_values(ValueKind kind, ByteView& cursor, BlockValues& values) {
  values.ranges.clear();
  values.locations.clear();
  switch (kind) {
    case ValueKind::None:
      return {};
    case ValueKind::Range: {
      const auto count = read_vint_u64(cursor);
      // Every offset takes at least one byte: a count beyond the bytes left is corrupt.
      if (!count || *count > cursor.size()) return fail_corrupt();
      if (*count == 0) return {};
      auto first = read_vint_u64(cursor);
      if (!first) return fail_corrupt();
      std::uint64_t at = *first;
      // The count is at least 1 here, so this cannot wrap; a single offset yields no range.
      values.ranges.reserve(*count - 1);
      for (std::uint64_t i = 1; i < *count; ++i) {
        const auto len = read_vint_u64(cursor);
        if (!len || *len > UINT64_MAX - at) return fail_corrupt();
        values.ranges.push_back(ValueRange{at, at + *len});
        at += *len;
      }
      return {};
    }
    case ValueKind::BlockAddr: {
      const auto count = read_vint_u64(cursor);
      const auto start = read_vint_u64(cursor);
      // A location takes at least two bytes, one per integer, so this also bounds the reservation
      // below.
      if (!count || !start || *count > cursor.size() / 2) return fail_corrupt();
      std::uint64_t at = *start;
      std::uint64_t ordinal = 0;
      values.locations.reserve(*count);
      for (std::uint64_t i = 0; i < *count; ++i) {
        const auto len = read_vint_u64(cursor);
        const auto ordinal_delta = read_vint_u64(cursor);
        if (!len || !ordinal_delta || *len > UINT64_MAX - at || *ordinal_delta > UINT64_MAX - ordinal) {
          return fail_corrupt();
        }
        ordinal += *ordinal_delta;
        values.locations.push_back(BlockLocation{at, at + *len, ordinal});
        at += *len;
      }
      return {};
    }
  }
  return {};
}

void write_key_entry(std::size_t keep, ByteView suffix, std::vector<std::uint8_t>& out) {
  const std::size_t add = suffix.size();
  // Both lengths fit in one byte, keep in the low half: keep 3 and add 5 give 0x53. The value 0x01
  // announces the long form, so keep 1 with an empty suffix has no short form; strictly ascending
  // keys never produce that pair.
  if (keep < 16 && add < 16) {
    out.push_back(static_cast<std::uint8_t>(keep | (add << 4)));
  } else {
    out.push_back(0x01);
    write_vint_u64(keep, out);
    write_vint_u64(add, out);
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
}

IoResult<bool> read_key_entry(ByteView& cursor, KeyEntry& entry) {
  if (cursor.empty()) return false;
  const std::uint8_t header = cursor[0];
  cursor = cursor.subspan(1);
  std::uint64_t keep, add;
  if (header == 0x01) {
    const auto k = read_vint_u64(cursor);
    const auto a = read_vint_u64(cursor);
    if (!k || !a) return fail_corrupt();
    keep = *k;
    add = *a;
  } else {
    keep = header & 0x0F;
    add = header >> 4;
  }
  if (add > cursor.size()) return fail_corrupt();
  entry.keep = keep;
  // The suffix is a view into the block's bytes, not a copy, so it must be used while they remain
  // in place.
  entry.suffix = cursor.first(add);
  cursor = cursor.subspan(add);
  return true;
}

IoStatus apply_key_entry(const KeyEntry& entry, std::vector<std::uint8_t>& key) {
  // With an empty previous key, only an entry that keeps 0 bytes passes.
  if (entry.keep > key.size()) return fail_corrupt();
  key.resize(entry.keep);
  key.insert(key.end(), entry.suffix.begin(), entry.suffix.end());
  return {};
}

}  // namespace quarrix::sstable
