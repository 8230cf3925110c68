#pragma once
// The postings cursor of one term that also reads the term's positions: documents decoded 128 at a
// time (with their term frequencies), and for the current document its positions, each raised by the
// cursor's shift. Phrase matching intersects these cursors and compares their shifted positions.
//
// Damaged postings or position bytes end the cursor (it then stands on TERMINATED_DOC) and leave
// their error in `error()`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/positions/position_reader.hpp"
#include "quarrix/src/postings/block_segment_postings.hpp"
#include "quarrix/src/query/doc_set.hpp"

namespace quarrix {

class InvertedIndexReader;
struct TermInfo;

class PositionedPostings final : public DocSet {
 public:
  // Opens the term's postings with frequencies and positions; `max_doc` bounds every document id.
  static Result<PositionedPostings> open(const InvertedIndexReader& index, const TermInfo& info, std::uint32_t max_doc);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekOutcome seek_exact(DocId target) override;
  DocId doc() const override { return postings_.doc_slots()[slot_]; }
  std::uint32_t size_hint() const override { return postings_.doc_freq(); }
  std::uint64_t cost() const override { return postings_.doc_freq(); }

  std::uint32_t term_freq() const { return postings_.freq_slots()[slot_]; }
  // The last document of the current skip block; TERMINATED_DOC in the final partial block.
  DocId last_doc_in_block() const { return postings_.skip_reader().last_doc_in_block(); }
  // The (fieldnorm id, term frequency) of the current block's best score as recorded by the writer,
  // or none (the final partial block, or a block without the record).
  std::optional<std::pair<std::uint8_t, std::uint32_t>> block_max() const {
    const SkipReader& skip = postings_.skip_reader();
    if (skip.in_tail() || skip.block_info().block_wand_term_freq == 0) return std::nullopt;
    return std::pair{skip.block_info().block_wand_fieldnorm_id, skip.block_info().block_wand_term_freq};
  }
  // The current block's document and frequency slots and the cursor's slot in them, for loops that
  // look over a block without moving the cursor document by document. Slots past the block's
  // documents hold TERMINATED_DOC.
  std::size_t slot() const { return slot_; }
  const std::array<DocId, 128>& block_docs() const { return postings_.doc_slots(); }
  const std::array<std::uint32_t, 128>& block_freqs() const { return postings_.freq_slots(); }
  // Moves the cursor within the current block to `slot`, at or after the current slot.
  void skip_to_slot(std::size_t slot) { slot_ = slot; }

  std::uint32_t shift() const { return shift_; }
  void set_shift(std::uint32_t shift) { shift_ = shift; }

  // Appends the current document's positions plus `shift` to `out` (not cleared). A read failure
  // ends the cursor and returns false.
  bool read_positions(std::uint32_t shift, std::vector<std::uint32_t>& out);
  bool read_positions(std::vector<std::uint32_t>& out) { return read_positions(shift_, out); }

  const std::optional<IoError>& error() const { return error_; }
  const IoError* read_error() const { return error_ ? &*error_ : nullptr; }

 private:
  PositionedPostings(BlockSegmentPostings postings, std::optional<PositionReader> positions,
                     std::uint64_t max_positions)
      : postings_(std::move(postings)), positions_(std::move(positions)), max_positions_(max_positions) {}

  void next_block();
  void fail_with(IoError error);
  // The index of the current document's first position value.
  std::uint64_t first_position_index();

  BlockSegmentPostings postings_;
  std::optional<PositionReader> positions_;
  // The most values the term's position bytes can hold (a block takes one width byte and may hold 128
  // zeros, a tail value takes at least one byte): a damaged frequency above it is refused before any
  // room is made for it.
  std::uint64_t max_positions_;
  std::size_t slot_ = 0;
  // The first position index of slot `counted_slot_` of the current block, kept as the cursor moves
  // forward so that a document's start is not summed over the whole block each time.
  std::size_t counted_slot_ = 0;
  std::uint64_t counted_index_ = 0;
  std::uint64_t counted_block_ = ~std::uint64_t{0};
  std::uint32_t shift_ = 0;
  std::optional<IoError> error_;
};

}  // namespace quarrix
