#pragma once
// The term-set query: documents holding, in a field, at least one term of a set. Terms may come from
// several fields, repeat and come in any order; they are grouped by field, sorted and de-duplicated
// once at construction. Matching is pure membership: each field's set becomes an in-memory
// transducer set run as the automaton of the field's dictionary walk, and the documents of every field
// gather in one bit set of the segment, each yielded once and scored with the boost.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/fst/automaton.hpp"
#include "platform/fst/map.hpp"
#include "quarrix/src/query/automaton_weight.hpp"
#include "quarrix/src/query/query.hpp"

namespace quarrix {

// Accepts exactly the keys of a set: a state is a node address of the set, or none.
class TermSetAutomaton final : public plat::fst::Automaton {
 public:
  explicit TermSetAutomaton(plat::fst::Set set) : set_(std::move(set)) {}

  State initial_state() const override { return set_.root().address(); }
  bool accepts(State state) const override;
  bool may_accept(State state) const override { return state != kNone; }
  State next_state(State state, std::uint8_t byte) const override;

  const plat::fst::Set& set() const { return set_; }

 private:
  static constexpr State kNone = ~State{0};
  plat::fst::Set set_;
};

class TermSetQuery final : public Query {
 public:
  explicit TermSetQuery(std::vector<Term> terms);

  // Field number to its terms, ascending and free of duplicates.
  const std::map<std::uint32_t, std::vector<Term>>& terms_map() const { return terms_map_; }

  std::unique_ptr<Query> clone_query() const override { return std::make_unique<TermSetQuery>(*this); }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override;

 private:
  std::map<std::uint32_t, std::vector<Term>> terms_map_;
};

class TermSetWeight final : public QueryWeight {
 public:
  explicit TermSetWeight(std::vector<AutomatonWeight> fields) : fields_(std::move(fields)) {}

  // EmptyScorer without fields; otherwise a constant scorer over the documents of every field, each
  // scoring `boost`.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // "BooleanQuery with no scoring", 1.0, for a matching document.
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::vector<AutomatonWeight> fields_;
};

// The automaton of one field's set: keys (value bytes) strictly ascending. A repeated or
// out-of-order key is an IoError of kind Other carrying the builder's error.
Result<std::shared_ptr<const TermSetAutomaton>> build_term_set_automaton(const std::vector<Term>& terms);

}  // namespace quarrix
