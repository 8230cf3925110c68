#pragma once
// FuzzyTermQuery: the documents holding a term of one field within a Levenshtein distance (0 to 2,
// counted in characters) of the query term's text, or in prefix mode a term that begins with such a
// text. Works on string terms and on string values under a JSON path; every match scores alike
// (AutomatonWeight).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/automata/levenshtein.hpp"
#include "quarrix/src/query/automaton_weight.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix {

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)), distance_(distance), transposition_cost_one_(transposition_cost_one), prefix_(prefix) {}

  std::unique_ptr<Query> clone_query() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  // FuzzyTermQuery { term: ..., distance: 1, transposition_cost_one: true, prefix: false }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  // The weight as its own kind; InvalidArgument for a distance above 2 or a term that is no string.
  Result<std::unique_ptr<AutomatonWeight>> automaton_weight() const;

  const Term& term() const { return term_; }
  std::uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }
  bool prefix() const { return prefix_; }

 private:
  Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

// The process-wide Levenshtein builder of (distance, transposition), built on first use and kept;
// `distance` must be at most 2.
const plat::automata::LevenshteinBuilder& levenshtein_builder(std::uint8_t distance, bool transposition_cost_one);

}  // namespace quarrix
