#pragma once
// The statistics BM25 reads, and their source over a searcher (sums over its segments).

#include <cstdint>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix {

class Searcher;

class Bm25StatisticsSource {
 public:
  virtual ~Bm25StatisticsSource() = default;
  // The number of tokens indexed for the field.
  virtual Result<std::uint64_t> total_num_tokens(Field field) const = 0;
  // The number of documents (N).
  virtual Result<std::uint64_t> total_num_docs() const = 0;
  // The number of documents that hold the term (n).
  virtual Result<std::uint64_t> doc_freq(const Term& term) const = 0;
};

class SearcherStatistics final : public Bm25StatisticsSource {
 public:
  explicit SearcherStatistics(const Searcher& searcher) : searcher_(&searcher) {}
  Result<std::uint64_t> total_num_tokens(Field field) const override;
  Result<std::uint64_t> total_num_docs() const override;
  Result<std::uint64_t> doc_freq(const Term& term) const override;

 private:
  const Searcher* searcher_;
};

}  // namespace quarrix
