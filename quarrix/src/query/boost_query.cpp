/*
 * Applies a boost by passing it down rather than by wrapping scorers. BoostWeight multiplies the
 * boost it receives by its own and hands the product to the inner weight, so nested boosts
 * accumulate on the way to the leaves: 2 around 3 arrives as 6. Explanations take no boost
 * argument, so there the factor is applied on the way back up.
 */
#include "quarrix/src/query/boost_query.hpp"

#include <cmath>

namespace quarrix {

std::unique_ptr<Query> BoostQuery::clone_query() const {
  return std::make_unique<BoostQuery>(query_->clone_query(), boost_);
}

std::string BoostQuery::fmt() const {
  return "Boost(query=" + query_->fmt() + ", boost=" + shortest_decimal(boost_) + ")";
}

Result<std::unique_ptr<QueryWeight>> BoostQuery::weight(const ScoringMode& mode) const {
  auto inner = query_->weight(mode);
  if (!inner) return fail(std::move(inner.error()));
  if (!mode.is_scoring_enabled()) return std::move(*inner);
  return std::unique_ptr<QueryWeight>(std::make_unique<BoostWeight>(std::move(*inner), boost_));
}

Result<std::unique_ptr<Scorer>> BoostWeight::scorer(const SegmentReader& reader, Score boost) const {
  const Score product = boost * boost_;
  // Two finite boosts can still overflow: 1e30 x 1e30 exceeds the 32-bit float range.
  if (!std::isfinite(product)) {
    return fail(QuarrixError::invalid_argument("Boost out of range: the boosts of a query multiply to " +
                                               shortest_decimal(boost) + " x " + shortest_decimal(boost_) +
                                               ", which is not a finite 32-bit float"));
  }
  return weight_->scorer(reader, product);
}

Result<ScoreExplanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto inner = weight_->explain(reader, doc);
  if (!inner) return fail(std::move(inner.error()));
  // An inner value of 1.5 under a boost of 2 is shown as 3.
  ScoreExplanation node("Boost x" + shortest_decimal(boost_) + " of ...", inner->value() * boost_);
  node.add_detail(std::move(*inner));
  return node;
}

}  // namespace quarrix
