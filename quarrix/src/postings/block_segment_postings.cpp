#include "quarrix/src/postings/block_segment_postings.hpp"

#include <emmintrin.h>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/common/vint.hpp"

namespace quarrix {
namespace {

IoError corrupt(const char* what) { return IoError::invalid_data(what); }

IoError corrupt_doc(DocId doc, std::uint64_t limit) {
  return IoError::invalid_data("postings hold document " + std::to_string(doc) + " of a segment of " +
                               std::to_string(limit) + " documents");
}

}  // namespace

IoResult<BlockSegmentPostings> BlockSegmentPostings::open(OwnedBytes term_bytes, std::uint32_t doc_freq,
                                                          RecordOption field_option, RecordOption requested,
                                                          std::uint64_t doc_limit) {
  OwnedBytes skip_bytes;
  RecordOption entry_option = field_option;
  if (doc_freq >= 128) {
    auto skip_len = vint_read_u64(term_bytes);
    if (!skip_len) return io_fail(skip_len.error());
    if (*skip_len > term_bytes.len()) return io_fail(corrupt("mid > len"));
    auto [skip, rest] = term_bytes.split_at(static_cast<std::size_t>(*skip_len));
    skip_bytes = std::move(skip);
    term_bytes = std::move(rest);
    if (*skip_len < std::uint64_t{doc_freq / 128} * 8) entry_option = RecordOption::Basic;
  }
  auto skip = SkipReader::open(std::move(skip_bytes), doc_freq, entry_option);
  if (!skip) return io_fail(skip.error());
  const FreqMode mode = entry_option == RecordOption::Basic ? FreqMode::None
                        : requested != RecordOption::Basic  ? FreqMode::Read
                                                            : FreqMode::Skip;
  BlockSegmentPostings postings(std::move(term_bytes), std::move(*skip), doc_freq, mode, doc_limit);
  if (auto st = postings.load_block(); !st) return io_fail(st.error());
  return postings;
}

IoStatus BlockSegmentPostings::load_block() {
  if (loaded_) return {};
  loaded_ = true;
  auto st = decode_block();
  if (!st) return st;
  if (num_docs_ == 0 || docs_checked_) return {};
  DocId largest = 0;
  for (std::size_t i = 0; i < num_docs_; ++i) largest = docs_[i] > largest ? docs_[i] : largest;
  if (largest >= doc_limit_) {
    const std::uint64_t limit = doc_limit_;
    num_docs_ = 0;
    return io_fail(corrupt_doc(largest, limit));
  }
  // Every document below the limit, yet not proven ascending: differences that wrapped around.
  if (skip_.block_info().bitpacked) {
    num_docs_ = 0;
    return io_fail(corrupt("postings block documents wrap around"));
  }
  return {};
}

void BlockSegmentPostings::decode_freqs() const {
  freqs_pending_ = false;
  // The length was checked when the block's documents were decoded.
  (void)bitpacker::unpack128(data_.as_slice().subspan(freq_offset_), freq_num_bits_, freqs_.data());
  if (freq_minus_one_) {
    for (auto& f : freqs_) f += 1;
  }
}

IoStatus BlockSegmentPostings::decode_block() {
  const BlockInfo& block = skip_.block_info();
  const std::uint64_t offset = skip_.byte_offset();
  freqs_pending_ = false;
  if (block.bitpacked) {
    if (offset > data_.len()) return io_fail(corrupt("postings block past the end of the term"));
    auto in = data_.as_slice().subspan(static_cast<std::size_t>(offset));
    auto used = bitpacker::unpack128(in, block.doc_num_bits, docs_.data());
    if (!used) {
      num_docs_ = 0;
      return io_fail(corrupt("postings block truncated"));
    }
    num_docs_ = 128;
    const DocId prev = skip_.last_doc_in_previous_block();
    // Differences are summed in wrapping u32 arithmetic: damaged bytes give wrong documents, never UB.
    // The sum is also kept in 64 bits: when it stays below the document limit no addition wrapped,
    // the documents ascend and every one is below the limit, so load_block need not look for the
    // largest. A strict block's first difference is not stored minus one when it starts the postings
    // (no earlier document): starting the wrapping sum from -1 gives that document itself.
    const bool strict = block.strict_delta;
    const bool first_block = strict && prev == 0;
    std::uint64_t total = std::uint64_t{prev} + (strict ? (first_block ? 127 : 128) : 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i plus = _mm_set1_epi32(strict ? 1 : 0);
    __m128i carry = _mm_set1_epi32(static_cast<int>(first_block ? ~DocId{0} : prev));
    __m128i wide = zero;
    for (std::size_t k = 0; k < 128; k += 4) {
      auto* p = reinterpret_cast<__m128i*>(docs_.data() + k);
      const __m128i d = _mm_loadu_si128(p);
      wide = _mm_add_epi64(wide, _mm_add_epi64(_mm_unpacklo_epi32(d, zero), _mm_unpackhi_epi32(d, zero)));
      __m128i x = _mm_add_epi32(d, plus);
      x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
      x = _mm_add_epi32(x, carry);
      _mm_storeu_si128(p, x);
      carry = _mm_shuffle_epi32(x, 0xFF);
    }
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), wide);
    total += halves[0] + halves[1];
    docs_checked_ = total < doc_limit_;
    // Seeks trust the skip entry's last document to stand in the block; a block that ends elsewhere
    // would let a seek stop below its target and the caller ask again for ever.
    if (docs_checked_ && docs_[127] != skip_.last_doc_in_block()) {
      num_docs_ = 0;
      return io_fail(corrupt("postings block disagrees with its skip entry"));
    }
    if (freq_mode_ == FreqMode::Read) {
      // Frequencies are unpacked on first use: pruning loops look at many blocks whose documents
      // are never scored.
      const std::size_t freq_offset = static_cast<std::size_t>(offset) + *used;
      if (data_.len() - freq_offset < 16 * std::size_t{block.tf_num_bits}) {
        num_docs_ = 0;
        return io_fail(corrupt("term frequency block truncated"));
      }
      freq_offset_ = freq_offset;
      freq_num_bits_ = block.tf_num_bits;
      freq_minus_one_ = block.strict_delta;
      freqs_pending_ = true;
    }
    return {};
  }
  // Tail block.
  docs_checked_ = false;
  freqs_pending_ = false;
  docs_.fill(TERMINATED_DOC);
  freqs_.fill(1);
  num_docs_ = block.num_docs;
  if (num_docs_ == 0) return {};
  if (offset > data_.len()) return io_fail(corrupt("postings tail past the end of the term"));
  std::span<const std::uint8_t> cursor = data_.as_slice().subspan(static_cast<std::size_t>(offset));
  // Summed in 64 bits: a damaged difference must not wrap below the documents already passed.
  std::uint64_t acc = skip_.last_doc_in_previous_block();
  for (std::size_t i = 0; i < num_docs_; ++i) {
    auto delta = vint_read_u64(cursor);
    if (!delta) {
      num_docs_ = 0;
      return io_fail(delta.error());
    }
    acc += *delta > doc_limit_ ? doc_limit_ : *delta;
    if (acc >= doc_limit_) {
      num_docs_ = 0;
      return io_fail(corrupt_doc(static_cast<DocId>(acc > TERMINATED_DOC ? TERMINATED_DOC : acc), doc_limit_));
    }
    docs_[i] = static_cast<DocId>(acc);
  }
  docs_checked_ = true;
  if (freq_mode_ == FreqMode::Read && !cursor.empty()) {
    for (std::size_t i = 0; i < num_docs_; ++i) {
      auto tf = vint_read_u64(cursor);
      if (!tf) {
        num_docs_ = 0;
        return io_fail(tf.error());
      }
      freqs_[i] = static_cast<std::uint32_t>(*tf);
    }
  }
  return {};
}

IoResult<std::size_t> BlockSegmentPostings::seek(DocId target) {
  // Past the end every slot holds TERMINATED_DOC; a larger target would never be reached.
  if (target > TERMINATED_DOC) target = TERMINATED_DOC;
  if (skip_.last_doc_in_block() < target) {
    while (skip_.last_doc_in_block() < target) {
      if (auto st = skip_.advance(); !st) {
        num_docs_ = 0;
        return io_fail(st.error());
      }
    }
    loaded_ = false;
  }
  if (auto st = load_block(); !st) return io_fail(st.error());
  // Branch-free lower bound over the 128 slots.
  std::size_t i = 0;
  for (std::size_t half = 64; half > 0; half /= 2) i += docs_[i + half - 1] < target ? half : 0;
  i += docs_[i] < target ? 1 : 0;
  if (i >= 128 || docs_[i] < target) {
    // The checks of load_block make this unreachable; it guards the callers' loops all the same.
    close();
    return io_fail(corrupt("postings block ends below its skip entry"));
  }
  return i;
}

void BlockSegmentPostings::close() {
  skip_.close();
  docs_.fill(TERMINATED_DOC);
  freqs_.fill(1);
  freqs_pending_ = false;
  num_docs_ = 0;
  loaded_ = true;
}

IoStatus BlockSegmentPostings::advance() {
  if (auto st = skip_.advance(); !st) {
    num_docs_ = 0;
    return st;
  }
  loaded_ = false;
  return load_block();
}

}  // namespace quarrix
