#pragma once
// Scorers that wrap the positive part of a boolean query:
// - ExclusionScorer drops every document that one of the excluded scorers holds; only the underlying
//   scorer is scored. Excluded<...> is a list of scorers, one scorer, or one concrete scorer held by
//   value (a single negated term, sought without an indirect call).
// - RequiredWithOptionalScorer yields the required scorer's documents; its score adds the optional
//   scorer's score where that one holds the document too. The optional scorer moves only when a
//   score is asked for.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarrix/src/query/held_scorer.hpp"
#include "quarrix/src/query/scorer.hpp"
#include "quarrix/src/query/union/score_combiner.hpp"

namespace quarrix {

// Excluded scorers, asked with documents that never decrease.
template <typename Held>
struct ExcludedOne {
  Held scorer;
  const IoError* read_error() const { return held(scorer).read_error(); }
  bool holds(DocId d) {
    auto& s = held(scorer);
    if constexpr (std::is_same_v<Held, std::unique_ptr<Scorer>>) {
      return s.seek_exact(d).is_found();
    } else {
      return s.seek(d) == d;
    }
  }
};

struct ExcludedList {
  std::vector<std::unique_ptr<Scorer>> scorers;
  const IoError* read_error() const {
    for (const auto& s : scorers) {
      if (const IoError* e = s->read_error()) return e;
    }
    return nullptr;
  }
  bool holds(DocId d) {
    for (auto& s : scorers) {
      if (s->seek_exact(d).is_found()) return true;
    }
    return false;
  }
};

template <typename Excluded>
class ExclusionScorer final : public Scorer {
 public:
  ExclusionScorer(std::unique_ptr<Scorer> underlying, Excluded excluded)
      : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
    for (DocId d = underlying_->doc(); d != TERMINATED_DOC && excluded_.holds(d);) d = underlying_->advance();
  }

  DocId advance() override {
    for (;;) {
      const DocId d = underlying_->advance();
      if (d == TERMINATED_DOC) return TERMINATED_DOC;
      if (!excluded_.holds(d)) return d;
    }
  }

  DocId seek(DocId target) override {
    DocId d = underlying_->seek(target);
    while (d != TERMINATED_DOC && excluded_.holds(d)) d = underlying_->advance();
    return d;
  }

  SeekOutcome seek_exact(DocId target) override {
    if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
    DocId d = underlying_->doc();
    if (d < target) d = seek(target);
    return d == target ? SeekOutcome::found(target) : SeekOutcome::not_found(d);
  }

  DocId doc() const override { return underlying_->doc(); }
  std::uint32_t size_hint() const override { return underlying_->size_hint(); }
  std::uint64_t cost() const override { return underlying_->size_hint(); }
  Score score() override { return underlying_->score(); }
  const IoError* read_error() const override {
    if (const IoError* e = underlying_->read_error()) return e;
    return excluded_.read_error();
  }

 private:
  std::unique_ptr<Scorer> underlying_;
  Excluded excluded_;
};

// The exclusion of `excluded` from `underlying`: a single `TermScorerT` is held by value.
template <typename TermScorerT>
std::unique_ptr<Scorer> make_exclusion(std::unique_ptr<Scorer> underlying,
                                       std::vector<std::unique_ptr<Scorer>> excluded) {
  if (excluded.size() == 1) {
    if (auto term = take_scorer_as<TermScorerT>(excluded[0])) {
      return std::make_unique<ExclusionScorer<ExcludedOne<TermScorerT>>>(
          std::move(underlying), ExcludedOne<TermScorerT>{std::move(*term)});
    }
    return std::make_unique<ExclusionScorer<ExcludedOne<std::unique_ptr<Scorer>>>>(
        std::move(underlying), ExcludedOne<std::unique_ptr<Scorer>>{std::move(excluded[0])});
  }
  return std::make_unique<ExclusionScorer<ExcludedList>>(std::move(underlying), ExcludedList{std::move(excluded)});
}

template <typename Combiner>
class RequiredWithOptionalScorer final : public Scorer {
 public:
  RequiredWithOptionalScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    cache_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cache_.reset();
    return required_->seek(target);
  }
  SeekOutcome seek_exact(DocId target) override {
    cache_.reset();
    return required_->seek_exact(target);
  }
  DocId doc() const override { return required_->doc(); }
  std::uint32_t size_hint() const override { return required_->size_hint(); }
  std::uint64_t cost() const override { return required_->cost(); }
  const IoError* read_error() const override {
    if (const IoError* e = required_->read_error()) return e;
    return optional_->read_error();
  }

  Score score() override {
    if (cache_) return *cache_;
    const DocId d = required_->doc();
    Score s = 1.0F;
    if constexpr (Combiner::kScored) s = 0.0F + required_->score();
    if (optional_->doc() <= d) {
      const DocId o = optional_->seek(d);
      if constexpr (Combiner::kScored) {
        if (o == d) s += optional_->score();
      }
    }
    cache_ = s;
    return s;
  }

 private:
  std::optional<Score> cache_;
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
};

}  // namespace quarrix
