/*
 * Parses query text with a parser built from the index's schema and tokenizers, and turns a parse
 * error into the engine's error type, so callers handle one kind of failure.
 */
#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"

#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"
#include "quarrix/src/query/query_parser/query_parser.hpp"

namespace quarrix::client {

Result<std::unique_ptr<Query>> parse_query_for_index(const Schema& schema, const TokenizerManager& tokenizers,
                                                     std::string_view text) {
  const QueryParser parser = QueryParser::for_index(schema, tokenizers);
  auto query = parse_query(parser, text);
  if (!query) return fail(query.error().to_quarrix_error());
  return std::move(*query);
}

}  // namespace quarrix::client
