/*
 * Builds a clause list with its minimum of Should matches and turns it into a weight by asking
 * each subquery for its own. The static factories tag a plain list with one occurrence and go
 * through the constructor, which derives the minimum from the tags. That minimum travels unchanged
 * into the weight, where matching is decided.
 */
#include "quarrix/src/query/boolean_query/boolean_query.hpp"

#include "quarrix/src/query/boolean_query/boolean_weight.hpp"

namespace quarrix {

namespace {
// One Must or MustNot clause is enough to make the Should clauses optional: {Should, Should} gives
// 1, {Must, Should} gives 0.
std::uint64_t default_minimum(const std::vector<BooleanQuery::Clause>& clauses) {
  if (clauses.empty()) return 0;
  for (const auto& c : clauses) {
    if (c.first != ClauseOccurrence::Should) return 0;
  }
  return 1;
}

std::vector<BooleanQuery::Clause> tag_all(std::vector<std::unique_ptr<Query>> queries, ClauseOccurrence occurrence) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.reserve(queries.size());
  for (auto& q : queries) clauses.emplace_back(occurrence, std::move(q));
  return clauses;
}
}  // namespace

// The minimum is read from subqueries_, not from the moved-from parameter, so subqueries_ has to
// stay declared before minimum_.
BooleanQuery::BooleanQuery(std::vector<Clause> clauses)
    : subqueries_(std::move(clauses)), minimum_(default_minimum(subqueries_)) {}

BooleanQuery BooleanQuery::all_must(std::vector<std::unique_ptr<Query>> queries) {
  return BooleanQuery(tag_all(std::move(queries), ClauseOccurrence::Must));
}

BooleanQuery BooleanQuery::all_should(std::vector<std::unique_ptr<Query>> queries) {
  return BooleanQuery(tag_all(std::move(queries), ClauseOccurrence::Should));
}

std::unique_ptr<Query> BooleanQuery::clone_query() const {
  std::vector<Clause> clauses;
  clauses.reserve(subqueries_.size());
  for (const auto& [occurrence, query] : subqueries_) clauses.emplace_back(occurrence, query->clone_query());
  auto copy = std::make_unique<BooleanQuery>(std::move(clauses));
  // The constructor has just derived a minimum from the tags; copying the field keeps the clone
  // equal to its source whatever value that holds.
  copy->minimum_ = minimum_;
  return copy;
}

std::string BooleanQuery::fmt() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(";
    out += occurrence_name(subqueries_[i].first);
    out += ", " + subqueries_[i].second->fmt() + ")";
  }
  out += "], minimum_number_should_match: " + std::to_string(minimum_) + " }";
  return out;
}

Result<std::unique_ptr<QueryWeight>> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<BooleanQueryWeight<SumScoreCombiner>::Clause> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occurrence, query] : subqueries_) {
    auto w = query->weight(mode);
    // The first subquery that fails ends the build, and the weights made so far are dropped.
    if (!w) return fail(std::move(w.error()));
    weights.emplace_back(occurrence, std::move(*w));
  }
  return std::make_unique<BooleanQueryWeight<SumScoreCombiner>>(std::move(weights), minimum_,
                                                                mode.is_scoring_enabled());
}

void BooleanQuery::query_terms(TermVisitor visitor) const {
  for (const auto& clause : subqueries_) clause.second->query_terms(visitor);
}

}  // namespace quarrix
