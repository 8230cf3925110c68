#pragma once
// Writes the reference corpus into committed index folders, one segment each. Kept apart from the query
// side: the writer's document values and query terms do not mix in one translation unit.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "bench/common/fts_corpus.hpp"

namespace quarrix::bench {

// One committed index of one segment in `folder` (title and body with positions, both stored) over the
// documents [begin, end) of `docs`. Failures throw std::runtime_error.
void write_corpus_shard(const std::filesystem::path& folder, const std::vector<CorpusDoc>& docs, std::size_t begin,
                        std::size_t end);

}  // namespace quarrix::bench
