/*
 * Steps through a term's skip entries block by block, so that a block can be passed over without
 * decoding it. Opening loads the first entry, or describes a lone tail below 128 documents; each
 * advance adds the current block's size to the running offsets before the next entry replaces it.
 */
#include "quarrix/src/postings/skip_reader.hpp"

#include <limits>

namespace quarrix {
namespace {

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

IoResult<SkipReader> SkipReader::open(OwnedBytes data, std::uint32_t doc_freq, RecordOption entry_option) {
  SkipReader r;
  r.data_ = std::move(data);
  r.entry_option_ = entry_option;
  r.remaining_docs_ = doc_freq;
  if (doc_freq >= 128) {
    if (auto st = r.read_block_info(); !st) return io_fail(st.error());
  } else {
    r.block_ = BlockInfo{};
    r.block_.num_docs = doc_freq;
  }
  return r;
}

IoStatus SkipReader::read_block_info() {
  const std::size_t need = skip_entry_len(entry_option_);
  if (data_.len() < need) return io_fail(IoError::invalid_data("skip entry truncated"));
  const std::uint8_t* p = data_.data();
  BlockInfo b;
  b.bitpacked = true;
  last_doc_in_block_ = load_u32(p);
  b.doc_num_bits = p[4] & 0x1F;
  b.strict_delta = (p[4] & kMinusOneFlag) != 0;
  std::uint8_t max_tf = 0;
  switch (entry_option_) {
    case RecordOption::Basic:
      break;
    case RecordOption::WithFreqs:
      b.tf_num_bits = p[5];
      b.block_wand_fieldnorm_id = p[6];
      max_tf = p[7];
      break;
    case RecordOption::WithFreqsAndPositions:
      b.tf_num_bits = p[5];
      b.tf_sum = load_u32(p + 6);
      b.block_wand_fieldnorm_id = p[10];
      max_tf = p[11];
      break;
  }
  // 255 is widened to the largest u32, so a frequency too big for the byte is never understated.
  b.block_wand_term_freq = max_tf == 255 ? std::numeric_limits<std::uint32_t>::max() : max_tf;
  // The document width is masked to at most 31, but this one is a whole byte and needs the check.
  if (b.tf_num_bits > 32) return io_fail(IoError::invalid_data("term frequency width above 32"));
  block_ = b;
  data_.advance(need);
  return {};
}

void SkipReader::close() {
  remaining_docs_ = 0;
  byte_offset_ = std::numeric_limits<std::uint64_t>::max();
  last_doc_in_block_ = TERMINATED_DOC;
  block_ = BlockInfo{};
  data_ = OwnedBytes();
}

IoStatus SkipReader::advance() {
  // Leaving the tail ends the list: no documents remain.
  if (!block_.bitpacked) {
    remaining_docs_ = 0;
    byte_offset_ = std::numeric_limits<std::uint64_t>::max();
    last_doc_in_previous_block_ = last_doc_in_block_;
    last_doc_in_block_ = TERMINATED_DOC;
    block_ = BlockInfo{};
    return {};
  }
  remaining_docs_ -= 128;
  // 128 values of n bits take 16 * n bytes: widths 5 and 3 move the offset by 128.
  byte_offset_ += (std::uint64_t{block_.doc_num_bits} + block_.tf_num_bits) * 16;
  position_offset_ += block_.tf_sum;
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= 128) return read_block_info();
  // The tail has no skip entry, so its last document is unknown. With 256 documents it is reached
  // holding 0.
  last_doc_in_block_ = TERMINATED_DOC;
  block_ = BlockInfo{};
  block_.num_docs = remaining_docs_;
  return {};
}

}  // namespace quarrix
