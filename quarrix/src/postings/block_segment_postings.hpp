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
  // caller needs (term frequencies are decoded only when it is not Basic).
  static IoResult<BlockSegmentPostings> open(OwnedBytes term_bytes, std::uint32_t doc_freq, RecordOption field_option,
                                             RecordOption requested);

  // Decodes the current block once.
  IoStatus load_block();
  // Moves to the next block and decodes it; the postings are exhausted when `docs()` is empty.
  IoStatus advance();

  std::span<const DocId> docs() const { return {docs_.data(), num_docs_}; }
  // Term frequencies of the current block's documents (1 each when they are not decoded).
  std::span<const std::uint32_t> freqs() const { return {freqs_.data(), num_docs_}; }
  std::uint32_t doc_freq() const { return doc_freq_; }
  FreqMode freq_mode() const { return freq_mode_; }
  const SkipReader& skip_reader() const { return skip_; }

 private:
  BlockSegmentPostings(OwnedBytes data, SkipReader skip, std::uint32_t doc_freq, FreqMode mode)
      : data_(std::move(data)), skip_(std::move(skip)), doc_freq_(doc_freq), freq_mode_(mode) {
    docs_.fill(TERMINATED_DOC);
    freqs_.fill(1);
  }

  OwnedBytes data_;
  SkipReader skip_;
  std::array<DocId, 128> docs_;
  std::array<std::uint32_t, 128> freqs_;
  std::size_t num_docs_ = 0;
  std::uint32_t doc_freq_;
  FreqMode freq_mode_;
  bool loaded_ = false;
};

}  // namespace quarrix
