/*
 * Answers for a query without matches: the weight ignores the scoring mode, and explain checks the
 * segment ordinal first, so a bad address is not reported as a non-match.
 */
#include "quarrix/src/query/empty_query.hpp"

#include "quarrix/src/index/searcher.hpp"

namespace quarrix {

Result<std::unique_ptr<QueryWeight>> EmptyQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<QueryWeight>(std::make_unique<EmptyWeight>());
}

Result<ScoreExplanation> EmptyQuery::explain(const Searcher& searcher, DocAddress address) const {
  if (address.segment_ord >= searcher.segment_readers().size()) return segment_ordinal_error(searcher, address);
  return fail(does_not_match(address.doc_id));
}

}  // namespace quarrix
