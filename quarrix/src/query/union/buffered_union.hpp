#pragma once
// The disjunction of sub-scorers read through a window of 4096 consecutive document ids: each
// sub-scorer is drained up to the window's end into a bit set (and, when scores are summed, into
// one combiner slot per document), then the window is read out by lowest-set-bit scans. No k-way
// merge, nothing allocated per document.
//
// BufferedUnion<Held, Combiner>: `Held` is a concrete scorer held by value (the term scorer) or a
// std::unique_ptr<Scorer>; `Combiner` is ConstantScoreCombiner or SumScoreCombiner.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarrix/src/query/held_scorer.hpp"
#include "quarrix/src/query/scorer.hpp"
#include "quarrix/src/query/union/score_combiner.hpp"

namespace quarrix {

inline constexpr std::uint32_t kUnionWindow = 4096;

template <typename Held, typename Combiner>
class BufferedUnion final : public Scorer {
  static constexpr std::size_t kWords = kUnionWindow / 64;

 public:
  // Sub-scorers already exhausted are dropped; the union stands on its first document.
  BufferedUnion(std::vector<Held> docsets, Combiner fresh, std::uint32_t num_docs) : num_docs_(num_docs) {
    docsets_.reserve(docsets.size());
    for (Held& d : docsets) {
      if (held(d).doc() != TERMINATED_DOC) docsets_.push_back(std::move(d));
    }
    if constexpr (Combiner::kScored) {
      fresh.clear();
      scores_ = std::make_unique<Combiner[]>(kUnionWindow);
      std::fill_n(scores_.get(), kUnionWindow, fresh);
    }
    if (!refill()) {
      doc_ = TERMINATED_DOC;
    } else {
      advance();
    }
  }

  DocId advance() override {
    for (;;) {
      while (cursor_ < kWords) {
        std::uint64_t& word = bits_[cursor_];
        if (word != 0) {
          const unsigned b = static_cast<unsigned>(std::countr_zero(word));
          word &= word - 1;
          const std::uint32_t delta = static_cast<std::uint32_t>(cursor_ * 64 + b);
          doc_ = offset_ + delta;
          if constexpr (Combiner::kScored) {
            score_ = scores_[delta].score();
            scores_[delta].clear();
          } else {
            score_ = 1.0F;
          }
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = TERMINATED_DOC;
        return doc_;
      }
    }
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const std::uint32_t gap = target - offset_;
    if (gap < kUnionWindow) {
      const std::size_t c = gap / 64;
      for (std::size_t w = cursor_; w < c; ++w) clear_word(w);
      cursor_ = std::max(cursor_, c);
      while (advance() < target) {
      }
      return doc_;
    }
    return seek_beyond_window(target);
  }

  SeekOutcome seek_exact(DocId target) override {
    if (target > MAX_VALID_DOC) return SeekOutcome::not_found(TERMINATED_DOC);
    if (target - offset_ < kUnionWindow) {
      const DocId d = seek(target);
      return d == target ? SeekOutcome::found(target) : SeekOutcome::not_found(d);
    }
    if (docsets_.empty()) return SeekOutcome::not_found(TERMINATED_DOC);
    DocId bound = TERMINATED_DOC;
    for (Held& h : docsets_) {
      const SeekOutcome r = held(h).seek_exact(target);
      if (r.is_found()) {
        seek_beyond_window(target);
        return SeekOutcome::found(target);
      }
      bound = std::min(bound, r.doc);
    }
    // The window, doc and score stay as they were; the next seek realigns the union.
    return SeekOutcome::not_found(bound);
  }

  DocId doc() const override { return doc_; }
  Score score() override { return score_; }

  std::uint32_t size_hint() const override {
    if (num_docs_ == 0) return 0;
    const double n = num_docs_;
    double p = 1.0;
    for (const Held& h : docsets_) p *= 1.0 - 0.8 * (static_cast<double>(held(h).size_hint()) / n);
    double e = std::round((1.0 - p) * n);
    if (std::isnan(e) || e > n) e = n;
    return static_cast<std::uint32_t>(std::clamp(e, 0.0, 4294967295.0));
  }

  std::uint64_t cost() const override {
    std::uint64_t c = 0;
    for (const Held& h : docsets_) c += held(h).cost();
    return c;
  }

  std::uint32_t count_including_deleted() override {
    if (doc_ == TERMINATED_DOC) return 0;
    std::uint32_t n = 1;
    for (std::size_t w = cursor_; w < kWords; ++w) n += static_cast<std::uint32_t>(std::popcount(bits_[w]));
    for (;;) {
      for (std::size_t w = 0; w < kWords; ++w) clear_word(w);
      if (!refill()) break;
      for (std::size_t w = 0; w < kWords; ++w) n += static_cast<std::uint32_t>(std::popcount(bits_[w]));
    }
    cursor_ = kWords;
    doc_ = TERMINATED_DOC;
    return n;
  }

  // Sub-scorers that ran out are released at once, so an error is kept from the moment it is met.
  const IoError* read_error() const override {
    if (error_) return &*error_;
    for (const Held& h : docsets_) {
      if (const IoError* e = held(h).read_error()) return e;
    }
    return nullptr;
  }

  const std::vector<Held>& docsets() const { return docsets_; }

 private:
  // Clears one window word and the slots of its documents.
  void clear_word(std::size_t w) {
    if constexpr (Combiner::kScored) {
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
        scores_[w * 64 + static_cast<std::size_t>(std::countr_zero(word))].clear();
      }
    }
    bits_[w] = 0;
  }

  void swap_remove(std::size_t i) {
    if (!error_) {
      if (const IoError* e = held(docsets_[i]).read_error()) error_ = *e;
    }
    if (i + 1 != docsets_.size()) docsets_[i] = std::move(docsets_.back());
    docsets_.pop_back();
  }

  bool refill() {
    if (docsets_.empty()) return false;
    DocId m = TERMINATED_DOC;
    for (const Held& h : docsets_) m = std::min(m, held(h).doc());
    offset_ = m;
    cursor_ = 0;
    doc_ = m;
    const DocId end = m + kUnionWindow;  // m is at most MAX_VALID_DOC: no overflow
    std::size_t i = 0;
    while (i < docsets_.size()) {
      auto& s = held(docsets_[i]);
      bool removed = false;
      for (DocId d = s.doc(); d < end;) {
        const std::uint32_t delta = d - m;
        bits_[delta / 64] |= std::uint64_t{1} << (delta % 64);
        if constexpr (Combiner::kScored) scores_[delta].update(s);
        d = s.advance();
        if (d == TERMINATED_DOC) {
          swap_remove(i);
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

  DocId seek_beyond_window(DocId target) {
    for (std::size_t w = 0; w < kWords; ++w) clear_word(w);
    std::size_t i = 0;
    while (i < docsets_.size()) {
      auto& s = held(docsets_[i]);
      if (s.doc() < target && s.seek(target) == TERMINATED_DOC) {
        swap_remove(i);
      } else if (s.doc() == TERMINATED_DOC) {
        swap_remove(i);
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = TERMINATED_DOC;
      return doc_;
    }
    return advance();
  }

  std::vector<Held> docsets_;
  std::array<std::uint64_t, kWords> bits_{};
  std::unique_ptr<Combiner[]> scores_;
  std::size_t cursor_ = kWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0F;
  std::uint32_t num_docs_;
  std::optional<IoError> error_;
};

}  // namespace quarrix
