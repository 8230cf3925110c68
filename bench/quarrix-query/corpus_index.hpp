#pragma once
// Builds the benchmark index of the reference corpus with our segment writer. Kept apart from the
// query side: the writer's document values and query terms do not mix in one translation unit.

#include <cstddef>
#include <string>
#include <vector>

#include "bench/common/fts_corpus.hpp"

namespace quarrix::bench {

struct CorpusIndexStats {
  std::size_t docs = 0;
  double bytes = 0;    // title and body bytes
  double seconds = 0;  // from documents in memory to the committed index
  double cpu_seconds = 0;  // the process's user and system time over the same span
};

// The process's user and system time so far, in seconds.
double process_cpu_seconds();

// One segment, one text field `text` (tokenizer "default", frequencies and positions) holding each
// document's title and body as two values. Failures throw std::runtime_error.
CorpusIndexStats build_corpus_index(const std::string& corpus_jsonl, const std::string& index_dir);
// The same from documents already read.
CorpusIndexStats build_corpus_index(std::vector<CorpusDoc> docs, const std::string& index_dir);

}  // namespace quarrix::bench
