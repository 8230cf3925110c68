/*
 * Moves a cursor over one term's decoded blocks of 128 documents and reads the positions of the
 * document it stands on. advance and seek change the slot and load another block when the current
 * one is used up, while read_positions uses that slot to find where the document's positions
 * start. Failures while moving or reading go through fail_with, which ends the cursor and keeps
 * the error.
 */
#include "quarrix/src/query/phrase_query/positioned_postings.hpp"

#include "quarrix/src/postings/inverted_index_reader.hpp"

namespace quarrix {

Result<PositionedPostings> PositionedPostings::open(const InvertedIndexReader& index, const TermInfo& info,
                                                    std::uint32_t max_doc) {
  auto postings = index.read_block_postings(info, RecordOption::WithFreqsAndPositions, max_doc);
  if (!postings) return fail(QuarrixError(std::move(postings.error())));
  std::optional<PositionReader> positions;
  std::uint64_t max_positions = 0;
  // A field indexed without positions still opens: the reader stays empty and read_positions then
  // succeeds without appending anything.
  if (index.record_option() == RecordOption::WithFreqsAndPositions) {
    auto bytes = index.read_positions_bytes(info);
    if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
    // The length is taken before the bytes are moved into the reader; 10 bytes give a limit of
    // 1290 positions.
    max_positions = std::uint64_t{129} * bytes->len();
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return fail(QuarrixError(std::move(reader.error())));
    positions.emplace(std::move(*reader));
  }
  return PositionedPostings(std::move(*postings), std::move(positions), max_positions);
}

void PositionedPostings::fail_with(IoError error) {
  // Only the first error is kept, so later failures cannot hide the cause.
  if (!error_) error_ = std::move(error);
  postings_.close();
  slot_ = 0;
}

void PositionedPostings::next_block() {
  slot_ = 0;
  if (auto st = postings_.skip_step(); !st) return fail_with(std::move(st.error()));
  if (auto st = postings_.load_block(); !st) fail_with(std::move(st.error()));
}

DocId PositionedPostings::advance() {
  if (slot_ == 127) {
    next_block();
  } else {
    ++slot_;
  }
  return doc();
}

DocId PositionedPostings::seek(DocId target) {
  const auto& docs = postings_.doc_slots();
  if (docs[slot_] >= target) return docs[slot_];
  // Tries the neighbouring slot before the full search, since targets are often close. The cap at
  // 126 keeps the index at 127 or below.
  slot_ = (slot_ < 126 ? slot_ : 126) + 1;
  if (docs[slot_] >= target) return docs[slot_];
  auto slot = postings_.seek(target);
  if (!slot) {
    fail_with(std::move(slot.error()));
    return TERMINATED_DOC;
  }
  slot_ = *slot;
  return doc();
}

SeekOutcome PositionedPostings::seek_exact(DocId target) {
  // Answered without moving the cursor, so an ended cursor is not reported as a match for an id
  // past the valid range.
  if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
  DocId d = doc();
  if (d < target) d = seek(target);
  return d == target ? SeekOutcome::found(target) : SeekOutcome::not_found(d);
}

std::uint64_t PositionedPostings::first_position_index() {
  const std::uint64_t block = postings_.skip_reader().position_offset();
  const auto freqs = postings_.freqs();
  // The running sum serves only the same block at the same or a later slot; otherwise counting
  // restarts from the block's offset. With offset 1000 and frequencies 2, 3, 1, slot 2 starts at
  // 1005, and slot 3 then adds only 1.
  if (block != counted_block_ || slot_ < counted_slot_) {
    counted_block_ = block;
    counted_slot_ = 0;
    counted_index_ = block;
  }
  for (; counted_slot_ < slot_; ++counted_slot_) counted_index_ += freqs[counted_slot_];
  return counted_index_;
}

bool PositionedPostings::read_positions(std::uint32_t shift, std::vector<std::uint32_t>& out) {
  if (!positions_ || doc() == TERMINATED_DOC) return true;
  const std::uint32_t freq = term_freq();
  if (freq > max_positions_) {
    fail_with(IoError::invalid_data("a term frequency of " + std::to_string(freq) + " exceeds the " +
                                    std::to_string(max_positions_) + " positions the term's data can hold"));
    return false;
  }
  const std::size_t base = out.size();
  out.resize(base + freq);
  if (auto st = positions_->read(first_position_index(), std::span<std::uint32_t>(out).subspan(base)); !st) {
    // Drops the room just added, so the caller's earlier values remain as they were.
    out.resize(base);
    fail_with(std::move(st.error()));
    return false;
  }
  // Stored values are gaps, summed from the shift: gaps 3, 4, 2 with shift 5 become 8, 12, 14.
  std::uint32_t sum = shift;
  for (std::size_t i = base; i < out.size(); ++i) {
    sum += out[i];
    out[i] = sum;
  }
  return true;
}

}  // namespace quarrix
