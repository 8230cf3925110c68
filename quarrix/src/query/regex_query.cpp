/*
 * Compiles the pattern when the query is made, so a bad pattern is reported there and not while a
 * weight is built.
 */
#include "quarrix/src/query/regex_query.hpp"

namespace quarrix {

Result<RegexQuery> RegexQuery::from_pattern(std::string_view pattern, Field field) {
  auto regex = plat::automata::RegexAutomaton::compile(pattern);
  if (!regex) return fail(QuarrixError::invalid_argument("RegexQueryError: " + regex.error().message()));
  return RegexQuery(std::move(*regex), field);
}

std::string RegexQuery::fmt() const {
  return "RegexQuery { regex: " + regex_->debug_text() + ", field: Field(" + std::to_string(field_.field_id()) + ") }";
}

// The mode is ignored: the field is not checked against the schema here, and no scoring statistics
// are read.
Result<std::unique_ptr<QueryWeight>> RegexQuery::weight(const ScoringMode& /*mode*/) const {
  return std::unique_ptr<QueryWeight>(std::make_unique<AutomatonWeight>(field_, regex_));
}

}  // namespace quarrix
