#pragma once
// The query over every document of every segment, its doc set (deleted documents included) and the
// wrapper that multiplies an inner scorer's scores by a boost.

#include <cstdint>
#include <utility>

#include "quarrix/src/query/query.hpp"

namespace quarrix {

class AllDocSet final : public Scorer {
 public:
  explicit AllDocSet(std::uint32_t max_doc) : doc_(max_doc == 0 ? TERMINATED_DOC : 0), max_doc_(max_doc) {}

  DocId advance() override {
    if (doc_ == TERMINATED_DOC || doc_ + 1 >= max_doc_) return doc_ = TERMINATED_DOC;
    return ++doc_;
  }
  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    return doc_ = target < max_doc_ ? target : TERMINATED_DOC;
  }
  std::size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  std::uint64_t cost() const override { return max_doc_; }
  std::uint32_t count(const AliveSet& alive) override;
  std::uint32_t count_including_deleted() override;
  Score score() override { return 1.0F; }

  std::uint32_t max_doc() const { return max_doc_; }

 private:
  DocId doc_;
  std::uint32_t max_doc_;
};

// Every doc-set operation is the inner scorer's; the score is the inner score times the boost.
template <typename Inner>
class BoostScorer final : public Scorer {
 public:
  BoostScorer(Inner inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}

  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  SeekOutcome seek_exact(DocId target) override { return inner_.seek_exact(target); }
  std::size_t fill_buffer(DocBuffer buffer) override { return inner_.fill_buffer(buffer); }
  DocId doc() const override { return inner_.doc(); }
  std::uint32_t size_hint() const override { return inner_.size_hint(); }
  std::uint64_t cost() const override { return inner_.cost(); }
  std::uint32_t count(const AliveSet& alive) override { return inner_.count(alive); }
  std::uint32_t count_including_deleted() override { return inner_.count_including_deleted(); }
  Score score() override { return inner_.score() * boost_; }

  Inner& inner() { return inner_; }
  Score boost() const { return boost_; }

 private:
  Inner inner_;
  Score boost_;
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> clone_query() const override { return std::make_unique<AllQuery>(); }
  std::string fmt() const override { return "AllQuery"; }
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
};

class AllWeight final : public QueryWeight {
 public:
  // An AllDocSet, wrapped in a BoostScorer when the boost is not exactly 1.0 (NaN included).
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
  Status for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;
};

}  // namespace quarrix
