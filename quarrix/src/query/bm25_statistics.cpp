/*
 * Answers each BM25 statistic by forwarding to a searcher held by plain pointer, which must
 * therefore outlive this source; results and errors pass through unchanged.
 */
#include "quarrix/src/query/bm25_statistics.hpp"

#include "quarrix/src/index/searcher.hpp"

namespace quarrix {

Result<std::uint64_t> SearcherStatistics::total_num_tokens(Field field) const {
  return searcher_->total_num_tokens(field);
}

Result<std::uint64_t> SearcherStatistics::total_num_docs() const { return searcher_->total_num_docs(); }

Result<std::uint64_t> SearcherStatistics::doc_freq(const Term& term) const { return searcher_->doc_freq(term); }

}  // namespace quarrix
