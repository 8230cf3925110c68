#pragma once
// ConstantScorer: a doc set held by value that scores every document with one stored value. Every
// doc-set operation is the wrapped set's; counting against an alive set walks the remaining documents.

#include <span>
#include <utility>

#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

template <typename TDocSet>
class ConstantScorer final : public Scorer {
 public:
  ConstantScorer(TDocSet docset, Score score) : docset_(std::move(docset)), score_(score) {}

  DocId advance() override { return docset_.advance(); }
  DocId seek(DocId target) override { return docset_.seek(target); }
  SeekOutcome seek_exact(DocId target) override { return default_seek_exact(*this, target); }
  std::size_t fill_buffer(DocBuffer buffer) override { return docset_.fill_buffer(std::span<DocId>(buffer)); }
  DocId doc() const override { return docset_.doc(); }
  std::uint32_t size_hint() const override { return docset_.size_hint(); }
  std::uint64_t cost() const override { return docset_.cost(); }
  std::uint32_t count_including_deleted() override { return docset_.count_including_deleted(); }
  Score score() override { return score_; }

  const TDocSet& docset() const { return docset_; }

 private:
  TDocSet docset_;
  Score score_;
};

}  // namespace quarrix
