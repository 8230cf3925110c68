#include "bench/quarrix-client/multi_index_corpus.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/fts_corpus.hpp"
#include "bench/common/result_check.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix::bench {
namespace {

void write_index(const std::filesystem::path& folder, const std::vector<CorpusDoc>& docs, std::size_t begin,
                 std::size_t end) {
  const Schema schema = corpus_schema(true);
  Index index = create_fresh_index(folder, schema);
  Segment segment = index.new_segment();
  auto store_file = segment.open_write(SegmentComponent::Store);
  if (!store_file) throw std::runtime_error("store file");
  auto store = std::make_unique<StoreWriter>(std::move(*store_file), Compressor::Lz4, 16384, false);
  auto writer = check(SegmentWriter::create(schema, index.tokenizers(), std::move(store), 1 << 20), "writer");
  std::uint64_t opstamp = 0;
  for (std::size_t i = begin; i < end; ++i) {
    check(writer->add_document(opstamp++, {{0, OwnedValue(docs[i].title)}, {1, OwnedValue(docs[i].body)}}), "add");
  }
  const std::uint32_t max_doc = writer->max_doc();
  check(finish_segment(*writer, segment), "finish");
  check(save_index_meta(IndexMeta{IndexSettings{}, {segment.meta().with_max_doc(max_doc)}, schema, opstamp,
                                  std::nullopt},
                        index.directory()),
        "commit");
}

}  // namespace

std::size_t write_corpus_shards(const std::string& corpus_jsonl, const std::string& dir, std::size_t shards) {
  const std::vector<CorpusDoc> docs = load_corpus(corpus_jsonl);
  const std::filesystem::path root(dir);
  std::filesystem::create_directories(root);
  write_index(root / "one", docs, 0, docs.size());
  std::vector<std::string> lines;
  {
    std::ifstream in(corpus_jsonl);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  if (lines.size() != docs.size()) throw std::runtime_error("corpus lines and documents differ");
  for (std::size_t k = 0; k < shards; ++k) {
    const std::size_t begin = docs.size() * k / shards, end = docs.size() * (k + 1) / shards;
    write_index(root / ("shard-" + std::to_string(k)), docs, begin, end);
    std::ofstream out(root / ("corpus-" + std::to_string(k) + ".jsonl"));
    for (std::size_t i = begin; i < end; ++i) out << lines[i] << '\n';
  }
  return docs.size();
}

}  // namespace quarrix::bench
