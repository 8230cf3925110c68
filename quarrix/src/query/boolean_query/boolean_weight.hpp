#pragma once
// The weight of a boolean query. For each segment it assembles the clause scorers into one: Must
// scorers intersected, Should scorers united (or required when the minimum asks for all of them),
// MustNot scorers excluding documents, and the Should part adding to the score of the Must part.
// Clauses that match every document or none are removed first. A disjunction of term scorers stays
// a list of term scorers held by value until the walk decides: block-max WAND for a top-k walk, a
// union over term scorers otherwise.
//
// `Combiner` is the weight's own score combiner: SumScoreCombiner for boolean queries,
// ConstantScoreCombiner for weights whose scores carry no meaning. Walks that need no scores
// assemble with ConstantScoreCombiner whatever the weight's own kind.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "quarrix/src/query/occurrence.hpp"
#include "quarrix/src/query/term_scorer.hpp"
#include "quarrix/src/query/union/score_combiner.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {

// What the assembly yields: term scorers still to be OR-ed (two or more, all reading term
// frequencies), or a finished scorer.
using AssembledScorer = std::variant<std::vector<TermScorer>, std::unique_ptr<Scorer>>;

template <typename Combiner>
class BooleanQueryWeight final : public QueryWeight {
 public:
  using Clause = std::pair<ClauseOccurrence, std::unique_ptr<QueryWeight>>;

  BooleanQueryWeight(std::vector<Clause> clauses, std::uint64_t minimum_number_should_match, bool scoring_enabled)
      : clauses_(std::move(clauses)), minimum_(minimum_number_should_match), scoring_enabled_(scoring_enabled) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
  Status for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Status for_each_no_score(const SegmentReader& reader, DocBufferCallback callback) const override;
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;

  // The clause scorers combined, with unions built for combiner kind F.
  template <typename F>
  Result<AssembledScorer> assemble(const SegmentReader& reader, Score boost) const;

  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  std::vector<Clause> clauses_;
  std::uint64_t minimum_;
  bool scoring_enabled_;
};

// A finished scorer: term scorers become a union over them with combiner kind F.
template <typename F>
std::unique_ptr<Scorer> into_polymorphic_scorer(AssembledScorer assembled, std::uint32_t num_docs);

extern template class BooleanQueryWeight<SumScoreCombiner>;
extern template class BooleanQueryWeight<ConstantScoreCombiner>;

}  // namespace quarrix
