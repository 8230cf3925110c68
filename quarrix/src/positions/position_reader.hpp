#pragma once
// Reads the positions of one term back: a VInt block count, one bit width per block, the blocks of
// 128 position deltas in the four-lane layout, then the rest as VInts. Deltas of all documents run
// on in postings order; a document's deltas start at the sum of the term frequencies before it.
// Damaged bytes give an invalid-data error; nothing outside the term's bytes is ever read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

class PositionReader {
 public:
  // `bytes` is the term's whole position range. A truncated block count is
  // "Reach end of buffer while reading VInt"; widths above 32 or blocks reaching past the bytes are
  // refused here, so that no later read can run past them.
  static IoResult<PositionReader> open(OwnedBytes bytes);

  // Fills `out` with the deltas from index `start` on. Reading moves forward; a start below the
  // first block not yet skipped restarts from the beginning. Values past the data are an error.
  IoStatus read(std::uint64_t start, std::span<std::uint32_t> out);

 private:
  PositionReader(OwnedBytes bit_widths, OwnedBytes positions)
      : bit_widths_(bit_widths), positions_(positions), start_bit_widths_(bit_widths), start_positions_(positions) {}

  std::uint64_t packed_bytes(std::size_t num_blocks) const;
  void skip_blocks(std::uint64_t num_blocks);
  IoStatus load_block(std::uint64_t block);

  static constexpr std::int64_t kNoneDecoded = std::numeric_limits<std::int64_t>::max();

  OwnedBytes bit_widths_;
  OwnedBytes positions_;
  OwnedBytes start_bit_widths_;
  OwnedBytes start_positions_;
  std::uint64_t block_offset_ = 0;
  std::int64_t decoded_start_ = kNoneDecoded;
  std::array<std::uint32_t, 128> decoded_{};
  std::size_t decoded_len_ = 0;
};

// Appends the positions of a cursor's current document to `out`, each plus `shift`, ascending.
// `block_position_offset` is the index of the first delta of the cursor's current block and
// `block_freqs` the term frequencies of the block's documents up to and including the current one.
// Without a reader nothing is appended. `out` is not cleared.
IoStatus read_positions(PositionReader* reader, std::uint64_t block_position_offset,
                        std::span<const std::uint32_t> block_freqs, std::uint32_t shift,
                        std::vector<std::uint32_t>& out);

}  // namespace quarrix
