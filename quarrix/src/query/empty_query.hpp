#pragma once
// The query that matches nothing, and its weight, which answers without reading the segment.

#include "quarrix/src/query/query.hpp"

namespace quarrix {

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> clone_query() const override { return std::make_unique<EmptyQuery>(); }
  std::string fmt() const override { return "EmptyQuery"; }
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  // Does not match, after the same check of the segment ordinal as every explain.
  Result<ScoreExplanation> explain(const Searcher& searcher, DocAddress address) const override;
  Result<std::uint64_t> count(const Searcher&) const override { return 0; }
};

class EmptyWeight final : public QueryWeight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  }
  Result<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override { return fail(does_not_match(doc)); }
  Result<std::uint32_t> count(const SegmentReader&) const override { return 0; }
  Status for_each(const SegmentReader&, ScoreCallback) const override { return {}; }
  Status for_each_no_score(const SegmentReader&, DocBufferCallback callback) const override {
    callback(std::span<const DocId>());
    return {};
  }
  Status for_each_pruning(Score, const SegmentReader&, PruningCallback) const override { return {}; }
};

}  // namespace quarrix
