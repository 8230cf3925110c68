#pragma once
// Decodes one term's postings 128 documents at a time: bit-packed full blocks steered by the skip
// entries, then a VInt-coded tail block. Damaged bytes end the decoding with an invalid-data error.

#include <array>
#include <cstdint>
#include <span>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/postings/record_option.hpp"
#include "quarrix/src/postings/skip_reader.hpp"

namespace quarrix {

class BlockSegmentPostings {
 public:
  // `term_bytes` is the term's whole postings range: for 128 documents or more a VInt skip length,
  // the skip entries, then the blocks. `field_option` is what the field records; `requested` what the
  // caller needs (term frequencies are decoded only when it is not Basic). Every decoded document must
  // be below `doc_limit` (the segment's max_doc): a block holding another is refused as invalid data,
  // so no caller indexes a bit set or a fieldnorm table with a damaged id.
  static IoResult<BlockSegmentPostings> open(OwnedBytes term_bytes, std::uint32_t doc_freq, RecordOption field_option,
                                             RecordOption requested,
                                             std::uint64_t doc_limit = std::uint64_t{1} << 32);

  // Decodes the current block once.
  IoStatus load_block();
  // Moves to the next block and decodes it; the postings are exhausted when `docs()` is empty.
  IoStatus advance();

  // One skip entry forward without decoding; the block is then not loaded.
  IoStatus skip_step() {
    loaded_ = false;
    return skip_.advance();
  }
  // Moves to the block that may hold `target` (skip entries only), loads it and returns the first slot
  // whose document is at or after `target` (slots past the block's documents hold TERMINATED_DOC).
  IoResult<std::size_t> seek(DocId target);
  // Ends the postings: every slot TERMINATED_DOC, no further block. Used after damaged bytes.
  void close();
  bool loaded() const { return loaded_; }

  std::span<const DocId> docs() const { return {docs_.data(), num_docs_}; }
  // All 128 doc slots of the current block, TERMINATED_DOC past its documents.
  const std::array<DocId, 128>& doc_slots() const { return docs_; }
  const std::array<std::uint32_t, 128>& freq_slots() const {
    if (freqs_pending_) decode_freqs();
    return freqs_;
  }
  // Term frequencies of the current block's documents (1 each when they are not decoded).
  std::span<const std::uint32_t> freqs() const {
    if (freqs_pending_) decode_freqs();
    return {freqs_.data(), num_docs_};
  }
  std::uint32_t doc_freq() const { return doc_freq_; }
  FreqMode freq_mode() const { return freq_mode_; }
  const SkipReader& skip_reader() const { return skip_; }

 private:
  BlockSegmentPostings(OwnedBytes data, SkipReader skip, std::uint32_t doc_freq, FreqMode mode,
                       std::uint64_t doc_limit)
      : data_(std::move(data)), skip_(std::move(skip)), doc_freq_(doc_freq), freq_mode_(mode), doc_limit_(doc_limit) {
    docs_.fill(TERMINATED_DOC);
    freqs_.fill(1);
  }

  IoStatus decode_block();
  // Unpacks the current bit-packed block's term frequencies, whose bytes decode_block checked.
  void decode_freqs() const;

  OwnedBytes data_;
  SkipReader skip_;
  std::array<DocId, 128> docs_;
  // Cache of the current block's frequencies, filled on first use.
  mutable std::array<std::uint32_t, 128> freqs_;
  mutable bool freqs_pending_ = false;
  std::size_t freq_offset_ = 0;
  std::uint8_t freq_num_bits_ = 0;
  bool freq_minus_one_ = false;
  // Whether decode_block proved every decoded document below the limit.
  bool docs_checked_ = false;
  std::size_t num_docs_ = 0;
  std::uint32_t doc_freq_;
  FreqMode freq_mode_;
  bool loaded_ = false;
  std::uint64_t doc_limit_;
};

}  // namespace quarrix
