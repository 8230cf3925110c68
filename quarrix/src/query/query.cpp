/*
 * Gives Query its default explain and count, which both compile the query into a weight and then
 * ask that weight about segments, together with two small text helpers. Explaining compiles with
 * scoring and searcher statistics; counting compiles without scoring and adds up the segments.
 */
#include "quarrix/src/query/query.hpp"

#include <charconv>

#include "quarrix/src/index/searcher.hpp"

namespace quarrix {

Result<ScoreExplanation> Query::explain(const Searcher& searcher, DocAddress address) const {
  const SearcherStatistics statistics(searcher);
  auto weight = this->weight(ScoringMode::enabled(searcher, statistics));
  if (!weight) return fail(std::move(weight.error()));
  // Checked after compiling, so a compile error is reported ahead of a bad ordinal.
  if (address.segment_ord >= searcher.segment_readers().size()) {
    return segment_ordinal_error(searcher, address);
  }
  return (*weight)->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

Result<std::uint64_t> Query::count(const Searcher& searcher) const {
  auto weight = this->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) return fail(std::move(weight.error()));
  std::uint64_t total = 0;
  for (const auto& reader : searcher.segment_readers()) {
    auto n = (*weight)->count(*reader);
    // One failing segment discards the partial total.
    if (!n) return fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

tl::unexpected<QuarrixError> segment_ordinal_error(const Searcher& searcher, DocAddress address) {
  return fail(QuarrixError::invalid_argument("Segment ordinal " + std::to_string(address.segment_ord) +
                                             " is out of range: the searcher has " +
                                             std::to_string(searcher.segment_readers().size()) + " segments"));
}

std::string shortest_decimal(float value) {
  char buffer[64];
  // Without a precision argument to_chars picks the shortest round-trip form. It writes no
  // terminator, so the string ends at result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace quarrix
