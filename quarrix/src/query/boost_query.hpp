#pragma once
// A query whose scores are multiplied by a boost. Under scoring the weight is wrapped so that its
// explanation shows the boost; without scoring the inner weight is used as it is.

#include <memory>

#include "quarrix/src/query/query.hpp"

namespace quarrix {

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> query, Score boost) : query_(std::move(query)), boost_(boost) {}

  const Query& query() const { return *query_; }
  Score boost() const { return boost_; }

  std::unique_ptr<Query> clone_query() const override;
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override { query_->query_terms(visitor); }

 private:
  std::unique_ptr<Query> query_;
  Score boost_;
};

class BoostWeight final : public QueryWeight {
 public:
  BoostWeight(std::unique_ptr<QueryWeight> weight, Score boost) : weight_(std::move(weight)), boost_(boost) {}

  // The inner scorer with the product of the boosts; a product that is not finite (an overflow, or
  // an infinite boost times 0) is refused, so that no score becomes infinite or not a number here.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const SegmentReader& reader) const override { return weight_->count(reader); }

 private:
  std::unique_ptr<QueryWeight> weight_;
  Score boost_;
};

}  // namespace quarrix
