#pragma once
// The last stage of query text: the logical tree, flattened, turned into runnable queries.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "quarrix/src/query/query.hpp"
#include "quarrix/src/query/query_parser/logical_ast.hpp"
#include "quarrix/src/query/query_parser/query_parse_error.hpp"
#include "quarrix/src/query/query_parser/query_parser.hpp"

namespace quarrix {

// Field id -> how that field's terms become fuzzy.
using FuzzySettings = std::map<std::uint32_t, FuzzySetting>;

// Consumes the tree (terms and bounds are moved into the queries). A tree that trims to nothing is
// the EmptyQuery; clause lists become boolean queries, boosts boost queries, and each leaf the query
// of its literal. A clause list of exclusions alone gets a Should AllQuery, so that it keeps every
// document but the excluded ones instead of matching nothing. A term of a field with fuzzy settings
// becomes a FuzzyTermQuery; a phrase a PhraseQuery, or with the prefix flag a PhrasePrefixQuery (which
// takes no slop); a set a TermSetQuery; a regular expression a RegexQuery sharing its compiled
// automaton. A phrase slop the phrase query refuses is Unsupported.
tl::expected<std::unique_ptr<Query>, QueryParseError> convert_logical_ast_to_query(const FuzzySettings& fuzzy,
                                                                                   LogicalAst ast);

// A query text to its query, as an index parses every query: `QueryParser::parse_logical`, then the
// tree flattened and converted.
tl::expected<std::unique_ptr<Query>, QueryParseError> parse_query(const QueryParser& parser,
                                                                  std::string_view query_text);

}  // namespace quarrix
