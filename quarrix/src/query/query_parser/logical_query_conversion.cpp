/*
 * Turns a logical query tree into runnable query objects, consuming the tree on the way. Query
 * text enters through parse_query, which has the parser build the tree, flattens it and passes it
 * on for conversion. Conversion trims the tree first and then picks a query by node type; the
 * children of clause lists and boosts go back through the same trimming entry point, and leaves
 * end in convert_literal. Failures travel as return values, and the first child that fails ends
 * the whole conversion.
 */
#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/boost_query.hpp"
#include "quarrix/src/query/empty_query.hpp"
#include "quarrix/src/query/fuzzy_term_query.hpp"
#include "quarrix/src/query/occurrence.hpp"
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_query.hpp"
#include "quarrix/src/query/phrase_query/phrase_query.hpp"
#include "quarrix/src/query/range_query/range_query.hpp"
#include "quarrix/src/query/regex_query.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/query/term_set_query.hpp"

namespace quarrix {
namespace {

using Converted = tl::expected<std::unique_ptr<Query>, QueryParseError>;

ClauseOccurrence clause_occurrence(Occurrence occurrence) {
  switch (occurrence) {
    case Occurrence::Must: return ClauseOccurrence::Must;
    case Occurrence::MustNot: return ClauseOccurrence::MustNot;
    case Occurrence::Should: return ClauseOccurrence::Should;
  }
  return ClauseOccurrence::Should;
}

// Included and Excluded bounds must hold a term, since it is dereferenced without a test. An
// Unbounded one is never looked into.
Bound<Term> query_bound(LiteralBound bound) {
  switch (bound.kind) {
    case LiteralBound::Kind::Included: return Bound<Term>::included(std::move(*bound.term));
    case LiteralBound::Kind::Excluded: return Bound<Term>::excluded(std::move(*bound.term));
    case LiteralBound::Kind::Unbounded: break;
  }
  return Bound<Term>::unbounded();
}

Converted convert_phrase(PhraseLiteral phrase) {
  // The prefix form expands its last term and takes no slop.
  if (phrase.prefix) return std::make_unique<PhrasePrefixQuery>(std::move(phrase.terms));
  auto query = PhraseQuery::create(std::move(phrase.terms), phrase.slop);
  // The parser refuses such slops already; a tree built by hand gets the same refusal.
  if (!query) return tl::unexpected(QueryParseError::unsupported(query.error().message()));
  return std::make_unique<PhraseQuery>(std::move(*query));
}

// Fuzzy settings reach single terms alone: phrases, ranges, sets and regular expressions on a
// fuzzy field stay exact.
Converted convert_literal(const FuzzySettings& fuzzy, LogicalLiteral literal) {
  return std::visit(
      [&](auto& l) -> Converted {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, TermLiteral>) {
          // The field id is read before the term is moved into the query, so the lookup has to
          // stay ahead of the move.
          if (auto it = fuzzy.find(l.term.field().field_id()); it != fuzzy.end()) {
            const FuzzySetting& s = it->second;
            return std::make_unique<FuzzyTermQuery>(std::move(l.term), s.distance, s.transposition_cost_one, s.prefix);
          }
          return std::make_unique<TermQuery>(std::move(l.term), RecordOption::WithFreqs);
        } else if constexpr (std::is_same_v<T, PhraseLiteral>) {
          return convert_phrase(std::move(l));
        } else if constexpr (std::is_same_v<T, RangeLiteral>) {
          return std::make_unique<RangeQuery>(
              BoundsRange<Term>{query_bound(std::move(l.lower)), query_bound(std::move(l.upper))});
        } else if constexpr (std::is_same_v<T, SetLiteral>) {
          return std::make_unique<TermSetQuery>(std::move(l.terms));
        } else if constexpr (std::is_same_v<T, AllLiteral>) {
          return std::make_unique<AllQuery>();
        } else {
          // A literal type added to the variant without a branch here stops the build instead of
          // being taken for a regular expression.
          static_assert(std::is_same_v<T, RegexLiteral>);
          return std::make_unique<RegexQuery>(std::move(l.automaton), l.field);
        }
      },
      literal);
}

// A tree that trimming kept.
Converted convert_trimmed(const FuzzySettings& fuzzy, LogicalAst ast) {
  if (auto* list = ast.as_clause()) {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.reserve(list->clauses.size());
    for (auto& clause : list->clauses) {
      // Recursion goes through the trimming entry point, so a child that trims to nothing arrives
      // as an EmptyQuery and still counts as a clause.
      auto sub = convert_logical_ast_to_query(fuzzy, std::move(*clause.ast));
      if (!sub) return sub;
      clauses.emplace_back(clause_occurrence(clause.occurrence), std::move(*sub));
    }
    // Trimming is relied on to remove empty lists. Reaching this is a programming error, not a bad
    // query, hence an exception and not a QueryParseError.
    if (clauses.empty()) throw std::logic_error("Should not be empty after trimming");
    // A list of exclusions alone ("a AND NOT b" holds one) would match nothing; it means every
    // document but the excluded ones.
    const bool only_exclusions = std::all_of(clauses.begin(), clauses.end(), [](const BooleanQuery::Clause& c) {
      return c.first == ClauseOccurrence::MustNot;
    });
    // For example, two exclusions a and b become three clauses: MustNot a, MustNot b, Should all.
    if (only_exclusions) clauses.emplace_back(ClauseOccurrence::Should, std::make_unique<AllQuery>());
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  if (auto* boost = std::get_if<LogicalAst::Boost>(&ast.node)) {
    auto inner = convert_logical_ast_to_query(fuzzy, std::move(*boost->ast));
    if (!inner) return inner;
    return std::make_unique<BoostQuery>(std::move(*inner), boost->factor);
  }
  // With lists and boosts handled above, the node has to be a leaf; std::get throws on anything
  // else.
  return convert_literal(fuzzy, std::move(std::get<LogicalAst::Leaf>(ast.node).literal));
}

}  // namespace

Converted convert_logical_ast_to_query(const FuzzySettings& fuzzy, LogicalAst ast) {
  auto trimmed = trim_logical_ast(std::move(ast));
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return convert_trimmed(fuzzy, std::move(*trimmed));
}

Converted parse_query(const QueryParser& parser, std::string_view query_text) {
  auto logical = parser.parse_logical(query_text);
  if (!logical) return tl::unexpected(std::move(logical.error()));
  // Flattening happens only on this path. Callers that convert a tree directly get it trimmed but
  // not flattened.
  return convert_logical_ast_to_query(parser.field_fuzzy(), flatten_logical_ast(std::move(*logical)));
}

}  // namespace quarrix
