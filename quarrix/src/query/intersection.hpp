#pragma once
// The conjunction of doc sets: the documents every member holds, ascending. The cheapest member
// (lowest cost) drives; the second cheapest is asked next, then the others in ascending cost, each
// through seek_exact so that a miss comes back with the member's next document as a lower bound.
//
// Intersection<Lead, Other> holds its two leading members as `Lead` and the rest as `Other`; either
// is a concrete doc set held by value or a std::unique_ptr<Scorer>.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quarrix/src/query/held_scorer.hpp"
#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

// Stable sort by ascending cost.
template <typename H>
void sort_by_cost(std::vector<H>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const H& a, const H& b) { return held(a).cost() < held(b).cost(); });
}

// Moves every member to the first document all of them hold and returns it (TERMINATED_DOC when
// one runs out). `doc_of(i)` and `seek(i, target)` reach member i.
template <typename DocOf, typename Seek>
DocId align_members(std::size_t n, DocOf doc_of, Seek seek) {
  if (n == 0) throw std::logic_error("assertion failed: !docsets.is_empty()");
  DocId candidate = 0;
  for (std::size_t i = 0; i < n; ++i) candidate = std::max(candidate, doc_of(i));
  std::size_t i = 0;
  while (i < n) {
    const DocId d = seek(i, candidate);
    if (d > candidate) {
      candidate = d;
      i = 0;
    } else {
      ++i;
    }
  }
  return candidate;
}

template <typename H>
DocId go_to_first_doc(std::vector<H>& docsets) {
  return align_members(
      docsets.size(), [&](std::size_t i) { return held(docsets[i]).doc(); },
      [&](std::size_t i, DocId t) { return held(docsets[i]).seek(t); });
}

template <typename Lead, typename Other>
class Intersection final : public Scorer {
 public:
  using LeadScorer = held_type_t<Lead>;
  using OtherScorer = held_type_t<Other>;

  // From members already sorted by cost and standing on one common document (or exhausted).
  Intersection(Lead left, Lead right, std::vector<Other> others, std::uint32_t num_docs)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)), num_docs_(num_docs) {}

  // The intersection of two or more doc sets of one type: sorted by cost and aligned; it may start
  // exhausted.
  static Intersection create(std::vector<Lead> docsets, std::uint32_t num_docs)
    requires std::is_same_v<Lead, Other>
  {
    if (docsets.size() < 2) throw std::logic_error("assertion failed: num_docsets >= 2");
    sort_by_cost(docsets);
    go_to_first_doc(docsets);
    Lead left = std::move(docsets[0]);
    Lead right = std::move(docsets[1]);
    docsets.erase(docsets.begin(), docsets.begin() + 2);
    return Intersection(std::move(left), std::move(right), std::move(docsets), num_docs);
  }

  DocId advance() override {
    DocId target = l().doc() + 1;
    if (target >= TERMINATED_DOC) return exhaust();
    for (;;) {
      const DocId candidate = l().seek(target);
      const SeekOutcome r = r_().seek_exact(candidate);
      if (!r.is_found()) {
        target = r.doc;
      } else {
        bool all = true;
        for (Other& o : others_) {
          const SeekOutcome x = held(o).seek_exact(candidate);
          if (!x.is_found()) {
            target = x.doc;
            all = false;
            break;
          }
        }
        if (all) return candidate;
      }
      if (target >= TERMINATED_DOC) return exhaust();
    }
  }

  DocId seek(DocId target) override {
    l().seek(target);
    return align_members(
        2 + others_.size(), [&](std::size_t i) { return member_doc(i); },
        [&](std::size_t i, DocId t) { return member_seek(i, t); });
  }

  SeekOutcome seek_exact(DocId target) override {
    SeekOutcome r = l().seek_exact(target);
    if (!r.is_found()) return r;
    r = r_().seek_exact(target);
    if (!r.is_found()) return r;
    for (Other& o : others_) {
      r = held(o).seek_exact(target);
      if (!r.is_found()) return r;
    }
    return SeekOutcome::found(target);
  }

  DocId doc() const override { return l().doc(); }
  std::uint64_t cost() const override { return l().cost(); }

  std::uint32_t size_hint() const override {
    if (num_docs_ == 0) return 0;
    double estimate = l().size_hint();
    double minimum = estimate;
    double factor = 1.3;
    const auto weigh = [&](double size) {
      factor = std::max(factor - 0.1, 1.0);
      minimum = std::min(minimum, size);
      estimate = estimate * (size / num_docs_) * factor;
    };
    weigh(r_().size_hint());
    for (const Other& o : others_) weigh(held(o).size_hint());
    const double r = std::round(estimate);
    const double v = std::isnan(r) ? minimum : std::min(minimum, r);
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
  }

  Score score() override {
    if constexpr (requires(OtherScorer& o) { o.score(); }) {
      Score others = -0.0F;
      for (Other& o : others_) others += held(o).score();
      return (l().score() + r_().score()) + others;
    } else {
      return 1.0F;
    }
  }

  const IoError* read_error() const override {
    if (const IoError* e = l().read_error()) return e;
    if (const IoError* e = r_().read_error()) return e;
    for (const Other& o : others_) {
      if (const IoError* e = held(o).read_error()) return e;
    }
    return nullptr;
  }

  LeadScorer& left() { return l(); }
  LeadScorer& right() { return r_(); }
  std::vector<Other>& others() { return others_; }

 private:
  LeadScorer& l() { return held(left_); }
  const LeadScorer& l() const { return held(left_); }
  LeadScorer& r_() { return held(right_); }
  const LeadScorer& r_() const { return held(right_); }

  DocId exhaust() {
    l().seek(TERMINATED_DOC);
    return TERMINATED_DOC;
  }
  DocId member_doc(std::size_t i) const {
    if (i == 0) return l().doc();
    if (i == 1) return r_().doc();
    return held(others_[i - 2]).doc();
  }
  DocId member_seek(std::size_t i, DocId target) {
    if (i == 0) return l().seek(target);
    if (i == 1) return r_().seek(target);
    return held(others_[i - 2]).seek(target);
  }

  Lead left_;
  Lead right_;
  std::vector<Other> others_;
  std::uint32_t num_docs_;
};

}  // namespace quarrix

namespace quarrix {

// The conjunction of polymorphic scorers: nothing for an empty list, the scorer itself for one, an
// EmptyScorer when they share no document, otherwise an intersection led by the two cheapest, held
// by value when both are `TermScorerT`.
template <typename TermScorerT>
std::unique_ptr<Scorer> intersect_docsets(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  sort_by_cost(scorers);
  if (go_to_first_doc(scorers) == TERMINATED_DOC) return std::make_unique<EmptyScorer>();
  if (scorer_is<TermScorerT>(*scorers[0]) && scorer_is<TermScorerT>(*scorers[1])) {
    auto left = take_scorer_as<TermScorerT>(scorers[0]);
    auto right = take_scorer_as<TermScorerT>(scorers[1]);
    scorers.erase(scorers.begin(), scorers.begin() + 2);
    return std::make_unique<Intersection<TermScorerT, std::unique_ptr<Scorer>>>(
        std::move(*left), std::move(*right), std::move(scorers), num_docs);
  }
  std::unique_ptr<Scorer> left = std::move(scorers[0]);
  std::unique_ptr<Scorer> right = std::move(scorers[1]);
  scorers.erase(scorers.begin(), scorers.begin() + 2);
  return std::make_unique<Intersection<std::unique_ptr<Scorer>, std::unique_ptr<Scorer>>>(
      std::move(left), std::move(right), std::move(scorers), num_docs);
}

}  // namespace quarrix
