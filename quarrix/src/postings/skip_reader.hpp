#pragma once
// Walks one term's skip entries: one per full block of 128 documents, giving the block's last
// document, its bit widths and its block-max values. After the last full block the cursor stands on
// the tail block (fewer than 128 documents, VInt-coded), then on an empty tail.

#include <cstddef>
#include <cstdint>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/postings/record_option.hpp"

namespace quarrix {

inline constexpr std::uint8_t kMinusOneFlag = 0x40;

struct BlockInfo {
  bool bitpacked = false;
  // Bit-packed block.
  std::uint8_t doc_num_bits = 0;
  bool strict_delta = false;  // the minus-one flag: differences and frequencies are stored minus one
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;
  std::uint8_t block_wand_fieldnorm_id = 0;
  std::uint32_t block_wand_term_freq = 0;
  // Tail block.
  std::uint32_t num_docs = 0;
};

class SkipReader {
 public:
  // `data` holds the skip entries (empty when the term has fewer than 128 documents).
  static IoResult<SkipReader> open(OwnedBytes data, std::uint32_t doc_freq, RecordOption entry_option);

  IoStatus advance();
  // Whether the reader has passed the last full block (the tail has no skip entry).
  bool in_tail() const { return !block_.bitpacked; }
  // Leaves the reader past the end: an empty tail, no further documents.
  void close();

  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  std::uint64_t byte_offset() const { return byte_offset_; }
  std::uint64_t position_offset() const { return position_offset_; }
  std::uint32_t remaining_docs() const { return remaining_docs_; }
  const BlockInfo& block_info() const { return block_; }
  RecordOption entry_option() const { return entry_option_; }

 private:
  IoStatus read_block_info();

  OwnedBytes data_;
  RecordOption entry_option_ = RecordOption::Basic;
  DocId last_doc_in_block_ = TERMINATED_DOC;
  DocId last_doc_in_previous_block_ = 0;
  std::uint64_t byte_offset_ = 0;
  std::uint32_t remaining_docs_ = 0;
  std::uint64_t position_offset_ = 0;
  BlockInfo block_;
};

}  // namespace quarrix
