#pragma once
// The query for the documents whose value in one field lies between two bounds. Its weight reads the
// field's fast-field column when the field is fast, and walks the field's term dictionary otherwise.

#include "quarrix/src/query/query.hpp"
#include "quarrix/src/query/range_query/bounds.hpp"

namespace quarrix {

class RangeQuery final : public Query {
 public:
  explicit RangeQuery(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  const BoundsRange<Term>& bounds() const { return bounds_; }
  // The term that names the query's field: the lower bound's when it has one, else the upper's.
  const Term* bound_term() const;

  std::unique_ptr<Query> clone_query() const override { return std::make_unique<RangeQuery>(bounds_); }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;

 private:
  BoundsRange<Term> bounds_;
};

}  // namespace quarrix
