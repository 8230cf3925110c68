/*
 * Finds the documents in which the terms stand as a phrase and counts the matches. Each term's
 * positions are shifted so that the terms of an exact match all land on the same number, which
 * turns matching into intersecting sorted lists. members_ proposes documents holding every term,
 * and phrase_match then reads the positions and settles the question, using carry when a slop is
 * allowed. phrase_count_ is filled only when there is a weight, and score relies on it. A failed
 * read sets failed_, after which the callers of phrase_match move the members to the end.
 */
#include "quarrix/src/query/phrase_query/phrase_scorer.hpp"

#include <algorithm>
#include <stdexcept>

#include "quarrix/src/query/phrase_query/position_lists.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {
namespace {

Intersection<PositionedPostings, PositionedPostings> intersect(
    std::vector<std::pair<std::size_t, PositionedPostings>>& terms, std::uint32_t extra_offset,
    std::uint32_t num_docs) {
  if (terms.size() < 2) throw std::logic_error("A phrase scorer needs at least two terms");
  std::size_t max_offset = 0;
  for (const auto& [offset, postings] : terms) max_offset = std::max(max_offset, offset);
  max_offset += extra_offset;
  std::vector<PositionedPostings> members;
  members.reserve(terms.size());
  for (auto& [offset, postings] : terms) {
    // Terms with smaller offsets get larger shifts. With offsets 0 and 2 the shifts are 2 and 0,
    // so words at positions 5 and 7 both read as 7. An extra offset adds to all shifts alike and
    // moves the common place further on.
    postings.set_shift(static_cast<std::uint32_t>(max_offset - offset));
    // Only the cursors are moved out. The vector keeps its size, which the constructor still takes
    // as the number of terms.
    members.push_back(std::move(postings));
  }
  return Intersection<PositionedPostings, PositionedPostings>::create(std::move(members), num_docs);
}

// Walks two ascending lists in step: {3, 7, 9} and {7, 9, 12} give 2. With first_only it stops at
// the first common position, which is enough when nothing is scored.
std::uint32_t count_equal(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right,
                          bool first_only) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t n = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      ++n;
      if (first_only) return n;
      ++i;
      ++j;
    }
  }
  return n;
}

std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a < b ? b - a : a - b; }

}  // namespace

PhraseScorer::PhraseScorer(std::vector<std::pair<std::size_t, PositionedPostings>> terms,
                           std::optional<Bm25Weight> weight, FieldNormReader fieldnorms, std::uint32_t slop,
                           std::uint32_t extra_offset, std::uint32_t num_docs)
    : members_(intersect(terms, extra_offset, num_docs)),
      num_terms_(terms.size()),
      fieldnorms_(std::move(fieldnorms)),
      weight_(std::move(weight)),
      slop_(slop) {
  // Used slops are stored in 8 bits, so a larger limit could not be represented.
  if (slop_ > MAX_PHRASE_SLOP) throw std::logic_error("a phrase slop above 255");
  candidate_positions_.reserve(100);
  term_positions_.reserve(100);
  candidate_slops_.reserve(100);
  scratch_positions_.reserve(100);
  scratch_slops_.reserve(100);
  if (doc() != TERMINATED_DOC && !phrase_match()) advance();
}

// Index i follows the layout of the intersection, not the order of the phrase: member(3), for
// example, is others()[1].
PositionedPostings& PhraseScorer::member(std::size_t i) {
  if (i == 0) return members_.left();
  if (i == 1) return members_.right();
  return members_.others()[i - 2];
}

void PhraseScorer::for_each_pruning(Score threshold, FunctionRef<Score(DocId, Score)> callback) {
  // Scores grow with the phrase count, which no term's frequency is below, only for a positive weight.
  const bool bounded = weight_ && weight_->weight() > 0.0F;
  const auto beats = [&](DocId d, std::uint32_t tf) {
    return beats_threshold(weight_->score(fieldnorms_.fieldnorm_id(d), tf), threshold);
  };
  PositionedPostings& lead = members_.left();
  // The rarest term leads alone: a document whose score could not beat the threshold even if every
  // occurrence of that term were a phrase match is passed over before the other terms are moved to it.
  // Only documents holding every term are scored, in ascending order, as by the intersection.
  DocId d = doc();
  // The current document was matched when the scorer came to rest on it, so its count is ready and
  // it is scored without another match.
  if (d != TERMINATED_DOC) {
    const Score s = score();
    if (beats_threshold(s, threshold)) threshold = callback(d, s);
    d = lead.advance();
  }
  while (d != TERMINATED_DOC) {
    if (bounded) {
      // A block of the rarest term whose best own score cannot beat the threshold holds no document
      // whose phrase could.
      const auto best = lead.block_max();
      if (best && !beats_threshold(weight_->score(best->first, best->second), threshold)) {
        const DocId last = lead.last_doc_in_block();
        // The block's last document bounds the skip. The test keeps last + 1 from going beyond the
        // valid ids.
        d = last >= MAX_VALID_DOC ? TERMINATED_DOC : lead.seek(last + 1);
        continue;
      }
      // The rest of the block is looked over for the next document whose own frequency could beat
      // the threshold (nothing calls back meanwhile, so the threshold stays).
      const auto& docs = lead.block_docs();
      const auto& freqs = lead.block_freqs();
      std::size_t slot = lead.slot();
      while (slot < 128 && docs[slot] != TERMINATED_DOC && !beats(docs[slot], freqs[slot])) ++slot;
      if (slot == 128) {
        // Nothing in the rest of the block can beat the threshold, so the cursor goes to the last
        // slot and the next advance enters the following block.
        lead.skip_to_slot(127);
        d = lead.advance();
        continue;
      }
      lead.skip_to_slot(slot);
      d = docs[slot];
      if (d == TERMINATED_DOC) break;
    }
    // The first term that misses d names the earliest document it could accept, and the lead jumps
    // there. With the lead on 10 and another term on 14, documents 11 to 13 are never tried.
    DocId ahead = d;
    for (std::size_t i = 1; i < num_terms_ && ahead == d; ++i) {
      const SeekOutcome r = member(i).seek_exact(d);
      if (!r.is_found()) ahead = r.doc;
    }
    if (ahead != d) {
      d = ahead >= TERMINATED_DOC ? TERMINATED_DOC : lead.seek(ahead);
      continue;
    }
    // In an exact phrase each match uses up one occurrence of every term, so frequencies of 5, 2
    // and 9 allow at most 2 matches. Testing that bound first can save reading the positions.
    if (bounded) {
      std::uint32_t tf = lead.term_freq();
      for (std::size_t i = 1; i < num_terms_; ++i) tf = std::min(tf, member(i).term_freq());
      if (!beats(d, tf)) {
        d = lead.advance();
        continue;
      }
    }
    if (phrase_match()) {
      const Score s = score();
      if (beats_threshold(s, threshold)) threshold = callback(d, s);
    } else if (failed_) {
      end_on_error();
      return;
    }
    d = lead.advance();
  }
}

bool PhraseScorer::read_member(std::size_t i, std::vector<std::uint32_t>& out) {
  out.clear();
  if (!member(i).read_positions(out)) {
    failed_ = true;
    return false;
  }
  return true;
}

// Moving every member to the end makes doc() report the end too, so a caller cannot go on from a
// half-read document.
DocId PhraseScorer::end_on_error() {
  for (std::size_t i = 0; i < num_terms_; ++i) member(i).seek(TERMINATED_DOC);
  return TERMINATED_DOC;
}

// Folds all terms but the last into candidate_positions_, giving up as soon as that list is empty
// so that later positions need not be read. The last term stays apart in term_positions_ because
// it only has to be counted, and the phrase-prefix scorer relies on finding the two lists in this
// state.
bool PhraseScorer::phrase_match() {
  if (!read_member(0, candidate_positions_)) return false;
  if (slop_ > 0) candidate_slops_.clear();
  for (std::size_t k = 1; k + 1 < num_terms_; ++k) {
    if (!read_member(k, term_positions_)) return false;
    if (slop_ == 0) {
      intersect_in_place(candidate_positions_, term_positions_);
    } else {
      carry(true);
    }
    if (candidate_positions_.empty()) return false;
  }
  if (!read_member(num_terms_ - 1, term_positions_)) return false;
  // Without a weight only the yes or no matters, and phrase_count_ is left untouched.
  if (!weight_) {
    if (slop_ == 0) return count_equal(candidate_positions_, term_positions_, true) != 0;
    return carry(false) != 0;
  }
  if (slop_ == 0) {
    phrase_count_ = count_equal(candidate_positions_, term_positions_, false);
  } else if (num_terms_ == 2) {
    const auto& l = candidate_positions_;
    const auto& r = term_positions_;
    std::size_t a = 0;
    std::size_t b = 0;
    std::uint32_t n = 0;
    while (a < l.size() && b < r.size()) {
      const std::uint32_t c = l[a];
      const std::uint32_t t = r[b];
      // The order is tested before subtracting because the positions are unsigned. A position too
      // far behind the other side is dropped, since the other list only grows.
      if (c < t && t - c > slop_) {
        ++a;
      } else if (c >= t && c - t > slop_) {
        ++b;
      } else {
        ++n;
        // Left positions up to t are spent on this one match. With slop 1, left {4, 5} and right
        // {5}, position 4 matches and 5 is consumed with it, so the count is 1.
        do {
          ++a;
        } while (a < l.size() && l[a] <= t);
        ++b;
      }
    }
    phrase_count_ = n;
  } else {
    phrase_count_ = carry(false);
  }
  return phrase_count_ != 0;
}

// Only a repeat of the position just written is merged, and it keeps the smaller slop: (7, 2)
// followed by (7, 1) leaves 7 with slop 1.
void PhraseScorer::emit(std::uint32_t position, std::uint8_t slop) {
  if (!scratch_positions_.empty() && scratch_positions_.back() == position) {
    scratch_slops_.back() = std::min(scratch_slops_.back(), slop);
  } else {
    scratch_positions_.push_back(position);
    scratch_slops_.push_back(slop);
  }
}

// One step of a sloppy phrase: the candidates (with their used slops) against the next term's
// positions. In writing mode the candidates that can still belong to a match replace the list.
std::uint32_t PhraseScorer::carry(bool writing) {
  auto& left = candidate_positions_;
  auto& slops = candidate_slops_;
  const auto& right = term_positions_;
  if (left.empty() || right.empty()) {
    if (writing) {
      left.clear();
      slops.clear();
    }
    return 0;
  }
  scratch_positions_.clear();
  scratch_slops_.clear();
  // On the first step no slops have been recorded yet, and a missing entry counts as none used.
  const auto used = [&](std::size_t i) -> std::uint32_t { return i < slops.size() ? slops[i] : 0U; };
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t c = used(i);
    const std::uint32_t r = right[j];
    if (l < r) {
      std::uint32_t d = (r - l) + c;
      if (d > slop_) {
        ++i;
        continue;
      }
      if (writing) {
        // Both ends of the pair stay candidates, because the next term may lie near either one.
        // With slop 2, a left 4 that has used 1 and a right 5 give a total of 2, so 4 and 5 are
        // both written with slop 2.
        emit(l, static_cast<std::uint8_t>(d));
        for (std::size_t k = i + 1; k < left.size() && left[k] <= r; ++k) {
          d = (r - left[k]) + c;
          emit(left[k], static_cast<std::uint8_t>(std::min<std::uint32_t>(d, 255)));
        }
        emit(r, static_cast<std::uint8_t>(std::min<std::uint32_t>(d, 255)));
      }
    } else {
      std::uint32_t d = (l - r) + c;
      if (d > slop_) {
        ++j;
        continue;
      }
      if (writing) {
        emit(r, static_cast<std::uint8_t>(d));
        for (std::size_t k = j + 1; k < right.size() && right[k] <= l; ++k) {
          d = (l - right[k]) + c;
          emit(right[k], static_cast<std::uint8_t>(std::min<std::uint32_t>(d, 255)));
        }
        emit(l, static_cast<std::uint8_t>(std::min<std::uint32_t>(d, 255)));
      }
    }
    ++count;
    if (!writing) {
      ++i;
      ++j;
      continue;
    }
    ++i;
    ++j;
  }
  if (!writing) return count;
  // The right list ran out first, so the remaining candidates are measured from its last position.
  // With slop 3 and a last position of 10, an unused candidate at 12 stays with slop 2, while one
  // at 14 is dropped.
  if (i < left.size()) {
    const std::uint32_t last = right.back();
    for (std::size_t k = i; k < left.size(); ++k) {
      const std::uint32_t d = distance(left[k], last) + used(k);
      if (d <= slop_) emit(left[k], static_cast<std::uint8_t>(d));
    }
  } else if (j < right.size()) {
    const std::uint32_t last = left.back();
    const std::uint32_t c = slops.empty() ? 0U : slops.back();
    for (std::size_t k = j; k < right.size(); ++k) {
      const std::uint32_t d = distance(last, right[k]) + c;
      if (d <= slop_) emit(right[k], static_cast<std::uint8_t>(d));
    }
  }
  // Swapping hands over the new lists and keeps the old buffers' capacity for the next step.
  left.swap(scratch_positions_);
  slops.swap(scratch_slops_);
  scratch_positions_.clear();
  scratch_slops_.clear();
  return count;
}

DocId PhraseScorer::advance() {
  for (;;) {
    const DocId d = members_.advance();
    if (d == TERMINATED_DOC) return d;
    if (phrase_match()) return d;
    if (failed_) return end_on_error();
  }
}

DocId PhraseScorer::seek(DocId target) {
  if (doc() >= target) return doc();
  const DocId d = members_.seek(target);
  if (d == TERMINATED_DOC || phrase_match()) return d;
  if (failed_) return end_on_error();
  // The document reached holds all the terms but not the phrase, so the search goes on to the next
  // match.
  return advance();
}

SeekOutcome PhraseScorer::seek_exact(DocId target) {
  if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
  for (std::size_t i = 0; i < num_terms_; ++i) {
    const DocId d = member(i).seek(target);
    // Stops at the first term that misses, which can leave the members on different documents. For
    // target 20 with the second term on 26, the answer is not found, with 26 as the next document
    // worth trying.
    if (d != target) return SeekOutcome::not_found(d);
  }
  if (phrase_match()) return SeekOutcome::found(target);
  if (failed_) return SeekOutcome::not_found(end_on_error());
  return SeekOutcome::not_found(target + 1);
}

// Assumes that few documents with all the terms hold the phrase: 1000 candidates and two terms
// give 50. cost multiplies by the same factor, giving 20000, because each candidate needs its
// positions read.
std::uint32_t PhraseScorer::size_hint() const {
  return members_.size_hint() / static_cast<std::uint32_t>(10 * num_terms_);
}

std::uint64_t PhraseScorer::cost() const {
  return std::uint64_t{members_.size_hint()} * (10 * num_terms_);
}

Score PhraseScorer::score() {
  if (!weight_) return 1.0F;
  return weight_->score(fieldnorm_id(), phrase_count_);
}

}  // namespace quarrix
