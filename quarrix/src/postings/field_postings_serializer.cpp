/*
 * Encodes a field's terms into runs of postings and positions bytes and records in the term
 * dictionary where each run lies. new_term notes where the ranges start, the document calls feed
 * the two encoders, and close_term appends their output to the pending buffers, notes where the
 * ranges end and inserts the key. Offsets are written plus pending bytes less the field's base, so
 * they hold before the bytes reach the file. Fields share the three files, so close_field must run
 * before open_field starts the next one.
 */
#include "quarrix/src/postings/field_postings_serializer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"

namespace quarrix {

namespace {
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

// Collects values across calls, so one document's deltas may straddle two blocks: with 120 values
// held, 20 more fill the block with 8, flush it and leave 12. On return len_ is below 128.
void PositionsBlockWriter::write(std::span<const std::uint32_t> values) {
  while (!values.empty()) {
    const std::size_t n = std::min(block_.size() - len_, values.size());
    std::copy_n(values.begin(), n, block_.begin() + len_);
    len_ += n;
    values = values.subspan(n);
    if (len_ == block_.size()) flush_block();
  }
}

// Needs all 128 slots filled. The width is kept apart from the packed bytes because close_term
// lists the widths in front.
void PositionsBlockWriter::flush_block() {
  const std::uint8_t bits = bitpacker::num_bits_128(block_.data());
  widths_.push_back(bits);
  bitpacker::pack128(block_.data(), bits, packed_);
  len_ = 0;
}

// The tail's length is not stored: 300 values give a count of 2, two widths, two packed blocks and
// 44 VInts. Clearing the buffers keeps the next term from inheriting values.
void PositionsBlockWriter::close_term(std::vector<std::uint8_t>& out) {
  vint_write_u64(widths_.size(), out);
  out.insert(out.end(), widths_.begin(), widths_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
  for (std::size_t i = 0; i < len_; ++i) vint_write_u64(block_[i], out);
  widths_.clear();
  packed_.clear();
  len_ = 0;
}

FieldPostingsSerializer::FieldPostingsSerializer(CompositeFileWriter& terms, CompositeFileWriter& postings,
                                                 CompositeFileWriter& positions, RecordOption option,
                                                 const FieldNormReader* fieldnorms, std::uint32_t fieldnorm_docs,
                                                 std::uint64_t total_tokens, TermDictionaryBuilder dictionary)
    : terms_(terms),
      postings_(postings),
      positions_(positions),
      option_(option),
      fieldnorms_(fieldnorms),
      fieldnorm_docs_(fieldnorm_docs),
      dictionary_(std::move(dictionary)) {
  // open_field has written the u64 token count by now, so postings offsets start at 0 just past
  // it.
  postings_base_ = postings_.written_bytes();
  positions_base_ = positions_.written_bytes();
  // One BM25 length factor per fieldnorm id, with k1 = 1.2 and b = 0.75: a document of average
  // length gets 1.2, an empty one 0.3. Zero documents would mean a division by zero, so the
  // factors then stay unset.
  if (fieldnorms_ != nullptr && fieldnorm_docs_ != 0) {
    const float average = static_cast<float>(total_tokens) / static_cast<float>(fieldnorm_docs_);
    std::array<float, 256> factors{};
    for (int id = 0; id < 256; ++id) {
      const auto length = static_cast<float>(length_of_fieldnorm_id(static_cast<std::uint8_t>(id)));
      factors[id] = 1.2f * (0.25f + 0.75f * length / average);
    }
    length_factors_ = factors;
  }
}

Status FieldPostingsSerializer::new_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq,
                                         bool term_freq_enabled) {
  if (term_open_) throw std::logic_error("Called new_term, while the previous term was not closed.");
  // The flag lets an empty key come first, since an empty key_ does not compare below it. A
  // refused key leaves the previous one in place and no term open.
  if (has_previous_key_ && !std::lexicographical_compare(key_.begin(), key_.end(), term.begin(), term.end())) {
    const bool same = std::equal(term.begin(), term.end(), key_.begin(), key_.end());
    return fail(QuarrixError(IoError::other(same ? "duplicate key" : "key out of order")));
  }
  // Copied because the dictionary insert waits until close_term, when the caller's span may be
  // gone.
  key_.assign(term.begin(), term.end());
  has_previous_key_ = true;
  term_open_ = true;
  term_docs_ = 0;
  const bool freqs = term_freq_enabled && option_ != RecordOption::Basic;
  const std::array<float, 256>* factors = nullptr;
  if (freqs && length_factors_) {
    if (fieldnorm_docs_ < doc_freq) {
      throw std::logic_error(std::to_string(fieldnorm_docs_) + " >= " + std::to_string(doc_freq));
    }
    factors = &*length_factors_;
  }
  // Docs-only terms (of JSON fields) are written without frequencies whatever the field records.
  const RecordOption term_option = freqs ? option_ : RecordOption::Basic;
  term_postings_.start_term(term_option, factors != nullptr ? fieldnorms_ : nullptr, factors);
  info_ = TermInfo{};
  // With a base of 8, 100 bytes written and 50 pending, the term starts at 142.
  info_.postings_range.start = postings_.written_bytes() + pending_postings_.size() - postings_base_;
  info_.positions_range.start = positions_.written_bytes() + pending_positions_.size() - positions_base_;
  return {};
}

Status FieldPostingsSerializer::write_doc(DocId doc, std::uint32_t term_freq,
                                          std::span<const std::uint32_t> position_deltas) {
  push_doc(doc, term_freq, position_deltas);
  return {};
}

bool FieldPostingsSerializer::push_doc(DocId doc, std::uint32_t term_freq,
                                       std::span<const std::uint32_t> position_deltas) {
  term_postings_.write_doc(doc, term_freq);
  ++term_docs_;
  // Goes by the field's option, not the term's. The counts must agree because the skip entries
  // record summed frequencies for positions, so a mismatch would shift the positions of later
  // documents.
  if (has_positions(option_)) {
    if (position_deltas.size() != term_freq) {
      throw std::logic_error("position count " + std::to_string(position_deltas.size()) +
                             " differs from the term frequency " + std::to_string(term_freq));
    }
    term_positions_.write(position_deltas);
  }
  return true;
}

Status FieldPostingsSerializer::close_term() {
  if (!term_open_) return {};
  term_postings_.close_term(pending_postings_);
  info_.postings_range.end = postings_.written_bytes() + pending_postings_.size() - postings_base_;
  if (has_positions(option_)) term_positions_.close_term(pending_positions_);
  info_.positions_range.end = positions_.written_bytes() + pending_positions_.size() - positions_base_;
  // Both ranges are fixed by now, and moving pending bytes to the files leaves the sums behind
  // later offsets unchanged.
  if (pending_postings_.size() + pending_positions_.size() >= kPendingBytes) {
    if (auto st = write_pending(); !st) return st;
  }
  info_.doc_freq = term_docs_;
  if (auto ins = dictionary_->insert(key_, info_); !ins) return fail(QuarrixError(ins.error()));
  term_open_ = false;
  return {};
}

Status FieldPostingsSerializer::write_pending() {
  for (auto [file, bytes] : {std::pair{&postings_, &pending_postings_}, std::pair{&positions_, &pending_positions_}}) {
    if (bytes->empty()) continue;
    if (auto w = file->write(*bytes); !w) return fail(QuarrixError(w.error()));
    bytes->clear();
  }
  return {};
}

Status FieldPostingsSerializer::close_field() {
  // The last term must reach the dictionary before finish, and its bytes the files before another
  // section opens.
  if (auto c = close_term(); !c) return c;
  if (auto st = write_pending(); !st) return st;
  if (!dictionary_) throw std::logic_error("field serializer closed twice");
  auto bytes = std::move(*dictionary_).finish();
  // Reset ahead of the error check, so a failed finish also leaves the serializer spent.
  dictionary_.reset();
  if (!bytes) return fail(QuarrixError(bytes.error()));
  append_u32_le(*bytes, 1);  // dictionary type: finite-state transducer
  if (auto w = terms_.write(*bytes); !w) return fail(QuarrixError(w.error()));
  return {};
}

// The returned serializer keeps references to this object's writers and the fieldnorms pointer, so
// both must outlive it.
Result<std::unique_ptr<FieldPostingsSerializer>> InvertedIndexSerializer::open_field(
    std::uint32_t field, RecordOption option, std::uint64_t total_tokens, const FieldNormReader* fieldnorms,
    std::uint32_t fieldnorm_docs) {
  terms_.open_section(field);
  postings_.open_section(field);
  positions_.open_section(field);
  std::vector<std::uint8_t> header;
  append_u64_le(header, total_tokens);
  if (auto w = postings_.write(header); !w) return fail(QuarrixError(w.error()));
  auto dictionary = TermDictionaryBuilder::create();
  if (!dictionary) return fail(QuarrixError(dictionary.error()));
  return std::unique_ptr<FieldPostingsSerializer>(new FieldPostingsSerializer(
      terms_, postings_, positions_, option, fieldnorms, fieldnorm_docs, total_tokens, std::move(*dictionary)));
}

Status InvertedIndexSerializer::close() {
  for (CompositeFileWriter* file : {&terms_, &postings_, &positions_}) {
    if (auto c = file->close(); !c) return fail(QuarrixError(c.error()));
  }
  return {};
}

}  // namespace quarrix
