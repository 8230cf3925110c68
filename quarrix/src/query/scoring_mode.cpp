/*
 * Takes the schema from the searcher itself, so the two cannot disagree in an enabled mode.
 */
#include "quarrix/src/query/scoring_mode.hpp"

#include "quarrix/src/index/searcher.hpp"

namespace quarrix {

ScoringMode ScoringMode::enabled(const Searcher& searcher, const Bm25StatisticsSource& statistics) {
  return ScoringMode(true, &searcher.schema(), &searcher, &statistics);
}

}  // namespace quarrix
