/*
 * Encodes one term's postings in memory: each full 128 documents become bit-packed blocks plus a
 * skip entry, and the remainder becomes VInts. start_term resets the state, write_block consumes
 * the filled docs_ and freqs_ arrays, and close_term joins the parts, skip entries first.
 * last_block_doc_ carries the document from which the next block or the tail is measured.
 */
#include "quarrix/src/postings/postings_serializer.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/postings/skip_reader.hpp"

namespace quarrix {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Gives 0 for 0, since countl_zero then returns 32; 5 gives 3.
std::uint8_t bit_len(std::uint32_t v) { return static_cast<std::uint8_t>(32 - std::countl_zero(v)); }

}  // namespace

void PostingsSerializer::start_term(RecordOption option, const FieldNormReader* fieldnorms,
                                    const std::array<float, 256>* bm25_norms) {
  option_ = option;
  fieldnorms_ = fieldnorms;
  norms_ = bm25_norms;
  skip_.clear();
  blocks_.clear();
  len_ = 0;
  has_previous_block_ = false;
  last_block_doc_ = 0;
}

void PostingsSerializer::write_block() {
  std::array<std::uint32_t, 128> deltas;
  DocId prev = last_block_doc_;
  for (std::size_t i = 0; i < 128; ++i) {
    // Ids must rise strictly, so gaps are stored less one: 5, 6, 9 open a term as 5, 0, 2. The
    // term's first id has no predecessor and is stored whole.
    deltas[i] = (i == 0 && !has_previous_block_) ? docs_[0] : docs_[i] - prev - 1;
    prev = docs_[i];
  }
  const std::uint8_t doc_bits = bit_len(*std::max_element(deltas.begin(), deltas.end()));
  if (doc_bits >= 32) throw std::logic_error("bitwidth needs to be less than 32, but got " + std::to_string(doc_bits));
  bitpacker::pack128(deltas.data(), doc_bits, blocks_);
  put_u32(skip_, docs_[127]);
  skip_.push_back(static_cast<std::uint8_t>(doc_bits | kMinusOneFlag));

  if (has_freqs(option_)) {
    std::array<std::uint32_t, 128> tfs;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 128; ++i) {
      // Needs a frequency of at least 1; 0 would wrap to the largest value and force 32 bits.
      tfs[i] = freqs_[i] - 1;
      sum += freqs_[i];
    }
    const std::uint8_t tf_bits = bit_len(*std::max_element(tfs.begin(), tfs.end()));
    bitpacker::pack128(tfs.data(), tf_bits, blocks_);
    skip_.push_back(tf_bits);
    if (has_positions(option_)) put_u32(skip_, sum);
    // Fieldnorm id and frequency of the document with the block's best BM25 score; both stay 0
    // without norms.
    std::uint8_t best_id = 0;
    std::uint32_t best_tf = 0;
    if (fieldnorms_ != nullptr && norms_ != nullptr) {
      float best = -1.0f;
      for (std::size_t i = 0; i < 128; ++i) {
        const std::uint8_t id = fieldnorms_->fieldnorm_id(docs_[i]);
        const float tf = static_cast<float>(freqs_[i]);
        const float score = tf / (tf + (*norms_)[id]);
        if (score >= best) {  // on equal scores the later document wins
          best = score;
          best_id = id;
          best_tf = freqs_[i];
        }
      }
    }
    skip_.push_back(best_id);
    skip_.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(best_tf, 255)));
  }
  last_block_doc_ = docs_[127];
  has_previous_block_ = true;
  len_ = 0;
}

void PostingsSerializer::close_term(std::vector<std::uint8_t>& out) {
  // Tail block: document differences from the last full block's last document, then the frequencies.
  DocId prev = has_previous_block_ ? last_block_doc_ : 0;
  // Tail gaps are not lowered by one: after 190, documents 200 and 201 give 10 and 1.
  for (std::size_t i = 0; i < len_; ++i) {
    vint_write_u64(docs_[i] - prev, blocks_);
    prev = docs_[i];
  }
  if (has_freqs(option_)) {
    for (std::size_t i = 0; i < len_; ++i) vint_write_u64(freqs_[i], blocks_);
  }
  // A term under 128 documents has no skip data or length in front; 300 documents give two entries
  // and a tail of 44.
  if (has_previous_block_) {
    vint_write_u64(skip_.size(), out);
    out.insert(out.end(), skip_.begin(), skip_.end());
  }
  out.insert(out.end(), blocks_.begin(), blocks_.end());
  skip_.clear();
  blocks_.clear();
  len_ = 0;
  has_previous_block_ = false;
  last_block_doc_ = 0;
}

}  // namespace quarrix
