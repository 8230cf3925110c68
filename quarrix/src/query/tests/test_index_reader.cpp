/*
 * Opens a searcher over the test index, committing first so that the reader finds the segments
 * added so far.
 */
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix::testing {

std::unique_ptr<Searcher> TestIndex::searcher() {
  commit();
  auto reader = IndexReaderBuilder{*index_, ReloadMode::Manual}.try_build();
  if (!reader) throw std::runtime_error("test index: " + reader.error().text());
  return std::make_unique<Searcher>(reader->searcher());
}

}  // namespace quarrix::testing
