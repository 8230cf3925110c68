/*
 * Builds a one-segment index by hand instead of going through an index writer. A fresh index
 * supplies the folder and the tokenizers, a new segment supplies the store file, and the segment
 * writer takes the documents. The segment is listed in the index metadata only by the last save,
 * so finishing it must come first.
 */
#include "bench/common/corpus_shard.hpp"

#include <stdexcept>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/result_check.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix::bench {

void write_corpus_shard(const std::filesystem::path& folder, const std::vector<CorpusDoc>& docs, std::size_t begin,
                        std::size_t end) {
  const Schema schema = corpus_schema(true);
  Index index = create_fresh_index(folder, schema);
  Segment segment = index.new_segment();
  auto handle = segment.open_write(SegmentComponent::Store);
  if (!handle) throw std::runtime_error("store: " + handle.error().text());
  auto store = std::make_unique<StoreWriter>(std::move(*handle), Compressor::Lz4, 16384, false);
  auto writer = check(SegmentWriter::create(schema, index.tokenizers(), std::move(store), 1 << 20), "writer");
  std::uint64_t opstamp = 0;
  // The range is not checked against docs, so the caller keeps end within its size.
  for (std::size_t i = begin; i < end; ++i) {
    // Field ids 0 and 1 follow the order in which corpus_schema adds title and body. Opstamps
    // restart at 0 for each shard: documents [100, 103) get 0, 1 and 2, and the commit records 3.
    check(writer->add_document(opstamp++, {{0, OwnedValue(docs[i].title)}, {1, OwnedValue(docs[i].body)}}), "add");
  }
  const std::uint32_t max_doc = writer->max_doc();
  check(finish_segment(*writer, segment), "finish");
  IndexMeta committed{IndexSettings{}, {segment.meta().with_max_doc(max_doc)}, schema, opstamp, std::nullopt};
  check(save_index_meta(committed, index.directory()), "commit");
}

}  // namespace quarrix::bench
