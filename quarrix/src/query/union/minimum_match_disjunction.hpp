/*
 * Each sub-scorer sits in a heap entry beside its current document. advance() pops the entries
 * that share the lowest document, counts them and feeds the combiner, moving each one on, until a
 * different document comes up; the group is kept if its count reaches the minimum. The sub-scorers
 * have then already left the current document, so its id and score are stored, and both seeks just
 * repeat advance().
 */
#pragma once
// The documents held by at least `minimum` of the sub-scorers, merged through a min-heap on their
// current documents. Scores: 1.0 (constant combiner) or the sum of the scores of every sub-scorer on
// the document (summing combiner).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarrix/src/query/scorer.hpp"
#include "quarrix/src/query/union/score_combiner.hpp"

namespace quarrix {

template <typename Combiner>
class MinimumMatchDisjunction final : public Scorer {
  struct Entry {
    std::unique_ptr<Scorer> scorer;
    // Copy of the scorer's position that the heap orders by; it must be refreshed whenever the
    // scorer moves.
    DocId doc;
  };
  // The standard heap functions put the largest element first, so the reversed comparison brings
  // the smallest document to the top.
  static bool later(const Entry& a, const Entry& b) { return a.doc > b.doc; }

 public:
  // A single sub-scorer comes back as itself. With fewer sub-scorers than the minimum the
  // disjunction is exhausted from the start.
  static std::unique_ptr<Scorer> build(std::vector<std::unique_ptr<Scorer>> scorers, std::uint64_t minimum,
                                       Combiner combiner) {
    if (scorers.size() == 1) return std::move(scorers[0]);
    return std::unique_ptr<Scorer>(new MinimumMatchDisjunction(std::move(scorers), minimum, combiner));
  }

  // With minimum 2 and lists {1, 3} and {3}, document 1 gathers one match and is dropped at the
  // first 3; document 3 then gathers two and is returned once the heap runs empty.
  DocId advance() override {
    std::uint64_t matched = 0;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      Entry& top = heap_.back();
      if (top.doc == TERMINATED_DOC) {
        // Popping the entry destroys its scorer, so the first error met is copied out beforehand.
        if (const IoError* e = top.scorer->read_error(); e != nullptr && !error_) error_ = *e;
        heap_.pop_back();
        continue;
      }
      if (top.doc != doc_) {
        if (matched >= minimum_) {
          // This entry belongs to the next document and goes back unconsumed for the next call.
          std::push_heap(heap_.begin(), heap_.end(), later);
          score_ = combiner_.score();
          return doc_;
        }
        doc_ = top.doc;
        matched = 0;
        combiner_.clear();
      }
      // The score must be taken before the scorer moves off the document.
      combiner_.update(*top.scorer);
      top.doc = top.scorer->advance();
      std::push_heap(heap_.begin(), heap_.end(), later);
      ++matched;
    }
    // The heap ran empty with no later document to close the last group, so its count is tested
    // here.
    if (matched < minimum_) doc_ = TERMINATED_DOC;
    score_ = combiner_.score();
    return doc_;
  }

  DocId seek(DocId target) override {
    while (doc_ < target) advance();
    return doc_;
  }

  SeekOutcome seek_exact(DocId target) override {
    if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
    while (doc_ < target) advance();
    return doc_ == target ? SeekOutcome::found(target) : SeekOutcome::not_found(doc_);
  }

  DocId doc() const override { return doc_; }
  Score score() override { return score_; }

  std::uint32_t size_hint() const override {
    std::uint32_t m = 0;
    for (const Entry& e : heap_) m = std::max(m, e.scorer->size_hint());
    return m;
  }
  const IoError* read_error() const override {
    if (error_) return &*error_;
    for (const Entry& e : heap_) {
      if (const IoError* err = e.scorer->read_error()) return err;
    }
    return nullptr;
  }
  std::uint64_t cost() const override {
    std::uint64_t m = 0;
    for (const Entry& e : heap_) m = std::max(m, e.scorer->cost());
    return m;
  }

 private:
  MinimumMatchDisjunction(std::vector<std::unique_ptr<Scorer>> scorers, std::uint64_t minimum, Combiner combiner)
      : minimum_(minimum), combiner_(combiner) {
    heap_.reserve(scorers.size());
    for (auto& s : scorers) {
      const DocId d = s->doc();
      heap_.push_back(Entry{std::move(s), d});
    }
    std::make_heap(heap_.begin(), heap_.end(), later);
    combiner_.clear();
    if (heap_.size() >= minimum_) advance();
  }

  std::vector<Entry> heap_;
  std::uint64_t minimum_;
  Combiner combiner_;
  DocId doc_ = TERMINATED_DOC;
  Score score_ = 0.0F;
  std::optional<IoError> error_;
};

}  // namespace quarrix
