/*
 * Moves a term's cursor through its postings and bounds the scores of each block. Decoding and
 * skipping are separate: a shallow seek moves only the skip entries, and a later seek decodes. The
 * cached block maximum belongs to the current skip block, so each path that changes the block must
 * clear it, or pruning would judge a block by another one's bound.
 */
#include "quarrix/src/query/term_scorer.hpp"

#include <cmath>

namespace quarrix {

// Only the first error is kept. The slot returns to 0 along with the closed postings, so no old
// position is used.
void TermScorer::fail_with(IoError error) {
  if (!error_) error_ = std::move(error);
  postings_.close();
  slot_ = 0;
  block_max_.reset();
}

void TermScorer::next_block() {
  slot_ = 0;
  block_max_.reset();
  if (auto st = postings_.skip_step(); !st) return fail_with(std::move(st.error()));
  if (auto st = postings_.load_block(); !st) fail_with(std::move(st.error()));
}

DocId TermScorer::block_seek(DocId target) {
  // Cleared only when the target lies past this block; a seek inside it leaves the bound valid.
  if (postings_.skip_reader().last_doc_in_block() < target) block_max_.reset();
  auto slot = postings_.seek(target);
  if (!slot) {
    fail_with(std::move(slot.error()));
    return TERMINATED_DOC;
  }
  slot_ = *slot;
  return doc();
}

SeekOutcome TermScorer::seek_exact(DocId target) {
  if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
  DocId d = doc();
  if (d < target) d = seek(target);
  return d == target ? SeekOutcome::found(target) : SeekOutcome::not_found(d);
}

std::size_t TermScorer::fill_buffer(DocBuffer buffer) {
  DocId d = doc();
  if (d == TERMINATED_DOC) return 0;
  std::size_t n = 0;
  for (;;) {
    if (n == DOC_BUFFER_LEN) return n;
    buffer[n++] = d;
    d = advance();
    if (d == TERMINATED_DOC) return n;
  }
}

void TermScorer::shallow_seek(DocId target) {
  // The final partial block ends at TERMINATED_DOC, so no block could satisfy the loop for a
  // larger target.
  if (target > TERMINATED_DOC) target = TERMINATED_DOC;
  bool moved = false;
  while (postings_.skip_reader().last_doc_in_block() < target) {
    moved = true;
    if (auto st = postings_.skip_step(); !st) return fail_with(std::move(st.error()));
  }
  if (moved) block_max_.reset();
}

// Entries of a field indexed without frequencies carry no block maximum; every document of such a
// field is scored with frequency 1, so the best score over all fieldnorm ids bounds each block.
float TermScorer::basic_block_bound() {
  // Depends only on the weight, so it is computed once and survives block changes.
  if (!basic_bound_) {
    float best = 0.0F;
    bool any = false;
    for (std::size_t id = 0; id < 256; ++id) {
      const float s = weight_.score(static_cast<std::uint8_t>(id), 1);
      // A NaN taken first would stay, as every comparison with it is false.
      if (std::isnan(s)) continue;
      if (!any || s > best) best = s;
      any = true;
    }
    basic_bound_ = best;
  }
  return *basic_bound_;
}

float TermScorer::block_max_score() {
  if (block_max_) return *block_max_;
  const SkipReader& skip = postings_.skip_reader();
  if (!skip.in_tail()) {
    const BlockInfo& info = skip.block_info();
    if (skip.entry_option() == RecordOption::Basic) {
      block_max_ = basic_block_bound();
    } else if (info.block_wand_term_freq == 0) {
      // No block maximum was recorded (a field without fieldnorms): any frequency is possible.
      block_max_ = max_score();
    } else {
      block_max_ = weight_.score(info.block_wand_fieldnorm_id, info.block_wand_term_freq);
    }
    return *block_max_;
  }
  // Not cached, so that the tighter bound below is computed once the block is decoded.
  if (!postings_.loaded()) return max_score();
  std::optional<float> best;
  const auto docs = postings_.docs();
  const auto& freqs = postings_.freq_slots();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const float s = weight_.score(fieldnorms_.fieldnorm_id(docs[i]), freqs[i]);
    // Starting from no value rather than 0 keeps negative bounds tight: scores of -0.3 and -0.1
    // give -0.1.
    if (!std::isnan(s) && (!best || s > *best)) best = s;
  }
  block_max_ = best.value_or(0.0F);
  return *block_max_;
}

}  // namespace quarrix
