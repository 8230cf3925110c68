#pragma once
// Writes the reference corpus as one index and as shards for the multi-index benchmark. Kept apart
// from the search side: the writer's document values and query terms do not mix in one translation
// unit.

#include <cstddef>
#include <string>

namespace quarrix::bench {

// `<dir>/one` (every document) and `<dir>/shard-0` … `shard-<shards-1>` (contiguous parts), one segment
// each, title and body stored; also `<dir>/corpus-<k>.jsonl`, the lines of shard k, for the anchors.
// Returns the number of documents; failures throw std::runtime_error.
std::size_t write_corpus_shards(const std::string& corpus_jsonl, const std::string& dir, std::size_t shards);

}  // namespace quarrix::bench
