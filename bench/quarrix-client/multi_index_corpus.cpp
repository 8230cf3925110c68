/*
 * Turns a JSON-lines corpus into one index of all documents and a row of shards over contiguous
 * parts of the same list. The corpus is read twice, as parsed documents and as raw non-empty
 * lines; the counts must agree, because one index range selects both a shard's documents and its
 * lines.
 */
#include "bench/quarrix-client/multi_index_corpus.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench/common/corpus_shard.hpp"
#include "bench/common/fts_corpus.hpp"

namespace quarrix::bench {
std::size_t write_corpus_shards(const std::string& corpus_jsonl, const std::string& dir, std::size_t shards) {
  const std::vector<CorpusDoc> docs = load_corpus(corpus_jsonl);
  const std::filesystem::path root(dir);
  std::filesystem::create_directories(root);
  write_corpus_shard(root / "one", docs, 0, docs.size());
  std::vector<std::string> lines;
  {
    std::ifstream in(corpus_jsonl);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  if (lines.size() != docs.size()) throw std::runtime_error("corpus lines and documents differ");
  for (std::size_t k = 0; k < shards; ++k) {
    // Each end is the next shard's begin, so no document is lost or repeated: 10 documents in 4
    // shards split at 0, 2, 5, 7 and 10.
    const std::size_t begin = docs.size() * k / shards, end = docs.size() * (k + 1) / shards;
    write_corpus_shard(root / ("shard-" + std::to_string(k)), docs, begin, end);
    std::ofstream out(root / ("corpus-" + std::to_string(k) + ".jsonl"));
    for (std::size_t i = begin; i < end; ++i) out << lines[i] << '\n';
  }
  return docs.size();
}

}  // namespace quarrix::bench
