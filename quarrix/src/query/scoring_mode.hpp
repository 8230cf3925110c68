#pragma once
// What a query is compiled under: scores wanted (with the searcher and the statistics source BM25
// reads) or not (with the schema and maybe the searcher). It owns nothing; what it points at must
// outlive the compilation.

#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

class Searcher;

class ScoringMode {
 public:
  static ScoringMode enabled(const Searcher& searcher, const Bm25StatisticsSource& statistics);
  static ScoringMode disabled(const Schema& schema, const Searcher* searcher = nullptr) {
    return ScoringMode(false, &schema, searcher, nullptr);
  }

  bool is_scoring_enabled() const { return enabled_; }
  const Schema& schema() const { return *schema_; }
  // Always present when scoring is enabled.
  const Searcher* searcher() const { return searcher_; }
  // Present only when scoring is enabled.
  const Bm25StatisticsSource* statistics() const { return statistics_; }

 private:
  ScoringMode(bool enabled, const Schema* schema, const Searcher* searcher, const Bm25StatisticsSource* statistics)
      : enabled_(enabled), schema_(schema), searcher_(searcher), statistics_(statistics) {}

  bool enabled_;
  const Schema* schema_;
  const Searcher* searcher_;
  const Bm25StatisticsSource* statistics_;
};

}  // namespace quarrix
