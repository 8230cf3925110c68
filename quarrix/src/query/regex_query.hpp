#pragma once
// RegexQuery: the documents holding a term of one field whose whole dictionary key matches a regular
// expression. The pattern is compiled once, when the query is made; copies and weights share the
// compiled automaton. Every match scores alike (AutomatonWeight).

#include <memory>
#include <string>
#include <string_view>

#include "platform/automata/regex_automaton.hpp"
#include "quarrix/src/query/automaton_weight.hpp"
#include "quarrix/src/query/query.hpp"

namespace quarrix {

class RegexQuery final : public Query {
 public:
  RegexQuery(std::shared_ptr<const plat::automata::RegexAutomaton> regex, Field field)
      : regex_(std::move(regex)), field_(field) {}

  // Compiles `pattern`; an invalid or unsupported pattern is InvalidArgument "RegexQueryError: " and
  // the compiler's message.
  static Result<RegexQuery> from_pattern(std::string_view pattern, Field field);

  // A copy sharing the compiled automaton.
  std::unique_ptr<Query> clone_query() const override { return std::make_unique<RegexQuery>(*this); }
  // RegexQuery { regex: Regex { pattern: "...", states: N }, field: Field(3) }
  std::string fmt() const override;
  // Never fails.
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;

  const std::shared_ptr<const plat::automata::RegexAutomaton>& regex() const { return regex_; }
  Field field() const { return field_; }

 private:
  std::shared_ptr<const plat::automata::RegexAutomaton> regex_;
  Field field_;
};

}  // namespace quarrix
