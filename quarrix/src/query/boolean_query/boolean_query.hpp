#pragma once
// A query over clauses tagged Should, Must or MustNot: a document matches every Must clause, no
// MustNot clause and at least `minimum_number_should_match` Should clauses. Scores are the sum of
// the scores of the clauses that contribute to the document.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quarrix/src/query/occurrence.hpp"
#include "quarrix/src/query/query.hpp"

namespace quarrix {

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<ClauseOccurrence, std::unique_ptr<Query>>;

  // The minimum is 1 when there are clauses and all of them are Should, otherwise 0.
  explicit BooleanQuery(std::vector<Clause> clauses);
  static BooleanQuery all_must(std::vector<std::unique_ptr<Query>> queries);
  static BooleanQuery all_should(std::vector<std::unique_ptr<Query>> queries);

  const std::vector<Clause>& clauses() const { return subqueries_; }
  std::uint64_t minimum_number_should_match() const { return minimum_; }

  std::unique_ptr<Query> clone_query() const override;
  // BooleanQuery { subqueries: [(Must, TermQuery(...)), ...], minimum_number_should_match: 0 }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override;

 private:
  std::vector<Clause> subqueries_;
  std::uint64_t minimum_;
};

}  // namespace quarrix
