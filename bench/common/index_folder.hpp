#pragma once
// Opening a committed on-disk index folder, for the benchmarks that read what they or others wrote.
#include <string>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/searcher.hpp"

namespace quarrix::bench {

// The index in `folder` (memory-mapped, meta.json loaded); throws std::runtime_error on failure.
Index open_index_folder(const std::string& folder);
// A searcher over the index's committed segments.
Searcher open_folder_searcher(const std::string& folder);

}  // namespace quarrix::bench
