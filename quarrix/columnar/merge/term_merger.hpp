#pragma once
// Walks several sorted dictionaries together, one distinct key at a time, with the segments that
// hold it and the key's ordinal in each.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/sstable/sstable_dictionary.hpp"

namespace quarrix::columnar {

class TermMerger {
 public:
  struct Holder {
    std::uint32_t segment_ord;
    std::uint64_t term_ord;
  };

  // One streamer per segment (an ended stream for a segment without the dictionary).
  explicit TermMerger(std::vector<std::optional<sstable::SSTableStreamer>> streamers);

  // Moves to the next distinct key; false once every dictionary is exhausted.
  IoResult<bool> advance();
  std::span<const std::uint8_t> key() const;
  // The holders of the current key, by ascending segment ordinal.
  const std::vector<Holder>& holders() const { return holders_; }

 private:
  struct Stream {
    sstable::SSTableStreamer streamer;
    std::uint32_t segment_ord;
    std::uint64_t next_ord = 0;  // keys read so far
  };
  bool greater(std::size_t a, std::size_t b) const;

  std::vector<Stream> streams_;
  std::vector<std::size_t> heap_;
  std::vector<std::size_t> current_;
  std::vector<Holder> holders_;
};

}  // namespace quarrix::columnar
