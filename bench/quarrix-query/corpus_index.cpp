/*
 * Turns a corpus into a committed single-segment index on disk and measures the wall and CPU time
 * this takes. The path overload loads the documents first and hands them to the vector overload,
 * so parsing stays outside the timed span. That one writes the initial index metadata, assembles
 * an Index over the same directory, feeds the documents to a segment writer, finishes the segment
 * and at last saves metadata that lists it. Each step needs the one before, and a failure in any
 * checked step throws.
 */
#include "bench/quarrix-query/corpus_index.hpp"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"

namespace quarrix::bench {

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Unwraps a result by moving its value out. On failure only `what` reaches the exception; the
// error's own details are dropped.
template <typename T, typename E>
T check(tl::expected<T, E> r, const char* what) {
  if (!r) die(what);
  return std::move(*r);
}
template <typename E>
void check(const tl::expected<void, E>& r, const char* what) {
  if (!r) die(what);
}

}  // namespace

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

CorpusIndexStats build_corpus_index(const std::string& corpus_jsonl, const std::string& index_dir) {
  return build_corpus_index(load_corpus(corpus_jsonl), index_dir);
}

CorpusIndexStats build_corpus_index(std::vector<CorpusDoc> docs, const std::string& index_dir) {
  CorpusIndexStats stats;
  stats.docs = docs.size();
  // The sizes are summed here because the indexing loop moves the texts out of docs.
  for (const CorpusDoc& d : docs) stats.bytes += static_cast<double>(d.title.size() + d.body.size());

  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::filesystem::create_directories(index_dir);
  auto mmap = MmapDirectory::open(index_dir);
  if (!mmap) die("cannot open " + index_dir);
  ManagedDirectory dir = check(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap))), "directory");
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  check(b.add_field(*FieldEntry::new_text("text", text)), "schema");
  const Schema schema = std::move(b).build();
  check(save_new_index_meta(schema, IndexSettings{}, dir), "meta");
  IndexMeta meta;
  meta.schema = schema;
  Index index = Index::from_parts(std::move(dir), meta, SegmentMetaInventory());
  Segment segment = index.new_segment();
  auto store = std::make_unique<StoreWriter>(check(segment.open_write(SegmentComponent::Store), "store"),
                                             Compressor::Lz4, 16384, false);
  auto writer = check(SegmentWriter::create(schema, index.tokenizers(), std::move(store), 1 << 20), "writer");
  std::uint64_t opstamp = 0;
  for (CorpusDoc& doc : docs) {
    // Both values go to field 0, the title first, and each document takes the next opstamp.
    check(writer->add_document(opstamp++, {{0, OwnedValue(std::move(doc.title))}, {0, OwnedValue(std::move(doc.body))}}),
          "add");
  }
  const std::uint32_t max_doc = writer->max_doc();
  check(finish_segment(*writer, segment), "finish");
  // After the loop opstamp equals the number of documents added. Until this metadata is saved, the
  // saved index lists no segment.
  IndexMeta committed{IndexSettings{}, {segment.meta().with_max_doc(max_doc)}, schema, opstamp, std::nullopt};
  check(save_index_meta(committed, index.directory()), "commit");
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stats.cpu_seconds = process_cpu_seconds() - cpu0;
  return stats;
}

}  // namespace quarrix::bench
