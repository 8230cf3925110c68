#pragma once
// Builds the benchmark index of the reference corpus with our segment writer. Kept apart from the
// query side: the writer's document values and query terms do not mix in one translation unit.

#include <cstddef>
#include <string>

namespace quarrix::bench {

struct CorpusIndexStats {
  std::size_t docs = 0;
  double bytes = 0;    // title and body bytes
  double seconds = 0;  // from documents in memory to the committed index
};

// One segment, one text field `text` (tokenizer "default", frequencies and positions) holding each
// document's title and body as two values. Failures throw std::runtime_error.
CorpusIndexStats build_corpus_index(const std::string& corpus_jsonl, const std::string& index_dir);

}  // namespace quarrix::bench
