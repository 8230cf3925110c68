#pragma once
// Where a block of a sorted-string table lies (offsets from the start of the data section, covering
// the whole block record) and the term ordinal of its first key.

#include <cstdint>
#include <vector>

namespace quarrix::sstable {

struct BlockLocation {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t first_ordinal = 0;
  friend bool operator==(const BlockLocation&, const BlockLocation&) = default;
};

// A block's last key (possibly shortened by the writer) and its location.
struct BlockIndexEntry {
  std::vector<std::uint8_t> last_key;
  BlockLocation location;
};

}  // namespace quarrix::sstable
