/*
 * Drives one cursor, the anchor, over the documents holding the fixed terms and keeps those where
 * count_prefix_hits finds a hit. The anchor is either term_ or phrase_, and the accessors pick
 * between them by whether phrase_ is set. The constructors, advance and seek stop only on a
 * counted match or at the end, so score can use prefix_hit_count_ without reading positions again.
 * A failed position read sets failed_, which makes the walk jump to the end.
 */
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_scorer.hpp"

#include "quarrix/src/query/phrase_query/position_lists.hpp"

namespace quarrix {

PhrasePrefixScorer::PhrasePrefixScorer(PositionedPostings term, std::uint32_t term_shift,
                                       std::vector<PositionedPostings> expansions, std::optional<Bm25Weight> weight,
                                       FieldNormReader fieldnorms)
    : term_(std::move(term)),
      term_shift_(term_shift),
      expansions_(std::move(expansions)),
      weight_(std::move(weight)),
      fieldnorms_(std::move(fieldnorms)) {
  anchor_positions_.reserve(100);
  suffix_positions_.reserve(100);
  settle();
}

PhrasePrefixScorer::PhrasePrefixScorer(PhraseScorer phrase, std::vector<PositionedPostings> expansions)
    : phrase_(std::move(phrase)), expansions_(std::move(expansions)), fieldnorms_(FieldNormReader::constant(1)) {
  suffix_positions_.reserve(100);
  settle();
}

// A scorer stands on a match as soon as it is built, so a first candidate without a prefix hit is
// left at once.
void PhrasePrefixScorer::settle() {
  if (doc() != TERMINATED_DOC && !count_prefix_hits()) advance();
}

const std::optional<Bm25Weight>& PhrasePrefixScorer::weight() const { return phrase_ ? phrase_->weight() : weight_; }

std::uint8_t PhrasePrefixScorer::fieldnorm_id() const {
  return phrase_ ? phrase_->fieldnorm_id() : fieldnorms_.fieldnorm_id(doc());
}

DocId PhrasePrefixScorer::doc() const { return phrase_ ? phrase_->doc() : term_->doc(); }

std::uint32_t PhrasePrefixScorer::size_hint() const { return phrase_ ? phrase_->size_hint() : term_->size_hint(); }

const IoError* PhrasePrefixScorer::read_error() const {
  if (error_) return &*error_;
  if (const IoError* e = phrase_ ? phrase_->read_error() : term_->read_error()) return e;
  for (const auto& e : expansions_) {
    if (const IoError* x = e.read_error()) return x;
  }
  return nullptr;
}

bool PhrasePrefixScorer::count_prefix_hits() {
  const DocId d = doc();
  std::vector<std::uint32_t>* fixed = nullptr;
  if (phrase_) {
    // The phrase scorer keeps its last term's positions apart from the intersection of the others.
    // Narrowing one by the other gives the places of the whole phrase, and doing so again on the
    // same document changes nothing.
    intersect_in_place(phrase_->candidate_positions(), phrase_->term_positions());
    fixed = &phrase_->candidate_positions();
  } else {
    if (!anchor_read_) {
      anchor_positions_.clear();
      if (!term_->read_positions(term_shift_, anchor_positions_)) {
        failed_ = true;
        return false;
      }
      anchor_read_ = true;
    }
    fixed = &anchor_positions_;
  }
  prefix_hit_count_ = 0;
  if (fixed->empty()) return false;
  std::uint64_t sum = 0;
  for (auto& expansion : expansions_) {
    // Cursors only move forward, so an expansion already past d is skipped and keeps its place for
    // a later candidate.
    if (expansion.doc() > d) continue;
    if (expansion.seek(d) != d) continue;
    suffix_positions_.clear();
    if (!expansion.read_positions(0, suffix_positions_)) {
      error_ = expansion.error();
      failed_ = true;
      return false;
    }
    sum += count_common(*fixed, suffix_positions_);
  }
  // Summed in 64 bits and capped here, so that a huge count cannot wrap round to a small
  // frequency.
  prefix_hit_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFU));
  return sum != 0;
}

DocId PhrasePrefixScorer::move_anchor(DocId target, bool seek) {
  if (phrase_) return seek ? phrase_->seek(target) : phrase_->advance();
  // The cached positions belong to the document being left, so they are marked stale before the
  // cursor moves.
  anchor_read_ = false;
  return seek ? term_->seek(target) : term_->advance();
}

DocId PhrasePrefixScorer::advance() {
  for (;;) {
    const DocId d = move_anchor(0, false);
    if (d == TERMINATED_DOC) return d;
    if (count_prefix_hits()) return d;
    if (failed_ || (phrase_ && phrase_->failed())) return move_anchor(TERMINATED_DOC, true);
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  if (doc() >= target) return doc();
  const DocId d = move_anchor(target, true);
  if (d == TERMINATED_DOC) return d;
  if (count_prefix_hits()) return d;
  if (failed_ || (phrase_ && phrase_->failed())) return move_anchor(TERMINATED_DOC, true);
  return advance();
}

SeekOutcome PhrasePrefixScorer::seek_exact(DocId target) {
  if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
  DocId d = doc();
  if (d < target) d = move_anchor(target, true);
  if (d != target) return SeekOutcome::not_found(d);
  if (count_prefix_hits()) return SeekOutcome::found(target);
  // Only the target was tested: target + 1 is the lowest document that could still match, not a
  // known match.
  return SeekOutcome::not_found(target + 1);
}

Score PhrasePrefixScorer::score() {
  const auto& w = weight();
  if (!w) return 1.0F;
  return w->score(fieldnorm_id(), prefix_hit_count_);
}

}  // namespace quarrix
