/*
 * Indexes the corpus through the index writer, timing adding and committing apart from finishing,
 * and deletes documents by term the same way. Both paths commit and then give the writer away to
 * finish, so what needs a live writer, such as its committed segments, is read in between. The
 * last figures come from the folder on disk, once finish has returned.
 */
#include "bench/quarrix-engine/writer_index.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/index_folder.hpp"
#include "bench/common/result_check.hpp"
#include "bench/quarrix-query/corpus_index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/term.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The single field is the 0 that documents and deletes address below. Positions are indexed
// because phrase queries need them.
Schema text_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  check(b.add_field(check(FieldEntry::new_text("text", text), "text")), "schema");
  return std::move(b).build();
}


// Reads the folder afresh, as the writer is already gone when this is called.
std::size_t committed_segments(const std::string& dir) {
  Index index = open_index_folder(dir);
  return check(load_index_meta(index.directory().wrapped(), index.inventory()), "meta.json").segments.size();
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

// Counts regular files directly in dir, without descending into subfolders.
double folder_bytes(const std::string& dir) {
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) total += static_cast<double>(e.file_size());
  }
  return total;
}

WriterIndexStats index_through_writer(std::vector<CorpusDoc> docs, const std::string& index_dir, std::size_t threads) {
  WriterIndexStats stats;
  stats.docs = docs.size();
  std::vector<DocumentFields> documents;
  documents.reserve(docs.size());
  for (CorpusDoc& d : docs) {
    stats.bytes += static_cast<double>(d.title.size() + d.body.size());
    // Moves the strings out, so their sizes have to be added first. Both values go to field 0.
    documents.push_back({{0, OwnedValue(std::move(d.title))}, {0, OwnedValue(std::move(d.body))}});
  }
  Index index = create_fresh_index(index_dir, text_schema());
  IndexWriterOptions options;
  options.num_threads = threads;
  auto writer = check(IndexWriter::create(index, options), "index writer");

  // The clocks start once the documents are converted and the writer exists, leaving that setup
  // out.
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  for (DocumentFields& doc : documents) writer->add_document(std::move(doc));
  check(writer->commit(), "commit");
  stats.commit_seconds = seconds_since(t0);
  stats.commit_cpu_seconds = process_cpu_seconds() - cpu0;
  // Taken before finish, which consumes the writer.
  stats.segments_committed = writer->segment_updater().committed_metas().size();
  const auto t1 = Clock::now();
  check(IndexWriter::finish(std::move(writer)), "finish");
  stats.merged_seconds = seconds_since(t1);
  stats.segments_merged = committed_segments(index_dir);
  stats.index_bytes = folder_bytes(index_dir);
  return stats;
}

void delete_documents_with(const std::string& index_dir, const std::string& term) {
  Index index = open_index_folder(index_dir);
  auto writer = check(IndexWriter::create(index), "index writer");
  writer->delete_term(Term::from_field_text(Field{0}, term));
  check(writer->commit(), "commit");
  check(IndexWriter::finish(std::move(writer)), "finish");
}

}  // namespace quarrix::bench
