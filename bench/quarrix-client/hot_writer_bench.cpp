// Hot-writer ingest of the reference corpus in Arrow batches of 2048 rows, beside the Arrow-fed segment
// writer alone, and the index copy deleting 1,000 keys. Prints one JSON object per measurement; run.sh
// adds the SQLite FTS5 and `cp -r` anchors of the same run.
//
//   quarrix_client_hot_writer_bench <corpus.jsonl> <work dir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/fts_corpus.hpp"
#include "platform/arrow/builders.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/arrow_schema_mapping.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"
#include "quarrix-extension/quarrix-client/src/index_copy/clone_index_without_keys.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"

namespace {

namespace arrow = plat::arrow;
namespace fs = std::filesystem;
using quarrix::client::HotWriterConfig;
using quarrix::client::QuarrixHotWriter;
using Clock = std::chrono::steady_clock;

// Rows in a full batch; the last batch of a corpus may hold fewer.
constexpr std::int64_t kBatchRows = 2048;

// The corpus already converted to Arrow, so that building the batches is not part of any
// measurement. The batches share the one schema, and the two totals serve as numerators for the
// printed rates.
struct Corpus {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatchPtr> batches;
  std::size_t docs = 0;
  double text_bytes = 0;  // title + body
};

// Cuts the documents into batches in corpus order: 10,000 documents give four batches of 2048 rows
// and one of 1808. An empty corpus gives no batches.
Corpus make_batches(const std::vector<quarrix::bench::CorpusDoc>& docs) {
  Corpus corpus;
  corpus.schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("title", arrow::utf8()),
                                      arrow::Field("body", arrow::utf8()), arrow::Field("size", arrow::int64())});
  for (std::size_t start = 0; start < docs.size(); start += kBatchRows) {
    const std::size_t end = std::min(docs.size(), start + static_cast<std::size_t>(kBatchRows));
    arrow::StringBuilder id, title, body;
    arrow::NumericBuilder<std::int64_t> size(arrow::int64());
    for (std::size_t i = start; i < end; ++i) {
      // The key is the position in the corpus, which makes it unique; clone_without_keys rebuilds
      // keys in this same form, so the two must change together.
      id.append("doc-" + std::to_string(i));
      title.append(docs[i].title);
      body.append(docs[i].body);
      // The size column is the byte length of the body.
      size.append(static_cast<std::int64_t>(docs[i].body.size()));
      corpus.text_bytes += static_cast<double>(docs[i].title.size() + docs[i].body.size());
    }
    // The columns must be listed in the order of the schema above, since they are matched by
    // position.
    corpus.batches.push_back(arrow::RecordBatch::make(corpus.schema, {id.finish().value(), title.finish().value(),
                                                                      body.finish().value(), size.finish().value()})
                                 .value());
  }
  corpus.docs = docs.size();
  return corpus;
}

// Passes a successful result through, so a call can be wrapped and dereferenced in one expression.
// It needs an error type with text(), which is why the clone result is tested by hand.
template <typename T>
T check(T result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().text());
  return result;
}

// Both text fields are named here and again in arrow_writer_alone; the lists must agree, or the
// two writers would index different work.
HotWriterConfig corpus_config(std::uint64_t arena) {
  HotWriterConfig config;
  config.text_fields = {"title", "body"};
  config.arena_bytes = arena;
  return config;
}

// Adds up the lengths of the index's managed files and meta.json, for folders and in-memory
// indexes alike.
std::uint64_t index_bytes(const quarrix::Index& index) {
  std::uint64_t total = 0;
  const auto& shared = index.directory().meta_informations();
  std::vector<std::string> paths;
  {
    // The lock is held only while the paths are copied, so the files are opened without blocking
    // writers of the shared list.
    std::shared_lock read(shared->lock);
    paths.assign(shared->data.managed_paths.begin(), shared->data.managed_paths.end());
  }
  paths.push_back("meta.json");
  for (const auto& path : paths) {
    auto handle = index.directory().wrapped().get_file_handle(path);
    // A path that can't be opened adds nothing to the total instead of ending the run.
    if (handle) total += (*handle)->len();
  }
  return total;
}

// Rates use decimal megabytes of title and body text: 50,000 documents with 80,000,000 bytes in 4
// s print 12500.0 docs/s and 20.000 MB/s. `extra` is placed right before the closing brace, so it
// must begin with a comma.
void report(const char* name, const Corpus& corpus, double seconds, std::size_t segments, std::uint64_t bytes,
            const std::string& extra = "") {
  std::printf(
      "{\"name\":\"%s\",\"docs\":%zu,\"seconds\":%.4f,\"docs_per_s\":%.1f,\"mb_per_s\":%.3f,\"segments\":%zu,"
      "\"index_bytes\":%llu%s}\n",
      name, corpus.docs, seconds, static_cast<double>(corpus.docs) / seconds, corpus.text_bytes / 1e6 / seconds,
      segments, static_cast<unsigned long long>(bytes), extra.c_str());
  std::fflush(stdout);
}

// Every batch through the hot writer, then the final commit.
void hot_writer_ingest(const Corpus& corpus, const fs::path& folder, std::uint64_t arena, const char* name) {
  // Clears the output of an earlier run before the clock starts. An in-memory run passes an empty
  // path, which names no file, so nothing is removed.
  fs::remove_all(folder);
  const auto start = Clock::now();
  // An empty folder selects the in-memory index. Creating the writer is inside the timed region
  // for both kinds.
  auto hot = folder.empty() ? check(QuarrixHotWriter::create_in_memory(*corpus.schema, corpus_config(arena)), "create")
                            : check(QuarrixHotWriter::create_in_dir(folder, *corpus.schema, corpus_config(arena)), "create");
  for (const auto& batch : corpus.batches) check((*hot)->write(*batch), "write");
  // The commit is timed too, so the rate covers documents that are committed and not just
  // buffered.
  check((*hot)->commit(), "commit");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Segments are counted and file sizes summed after the clock has stopped.
  auto segments = check((*hot)->index().searchable_segments(), "segments");
  report(name, corpus, seconds, segments->size(), index_bytes((*hot)->index()));
}

// The Arrow-fed segment writer alone: one segment in memory, every batch, then finishing it.
void arrow_writer_alone(const Corpus& corpus) {
  // The schema and the write plan are derived from the same Arrow fields before the timer starts;
  // write_record_batch uses the plan for each batch.
  auto schema = check(quarrix::client::arrow_schema_to_index_schema(corpus.schema->fields(), {"title", "body"}), "schema");
  auto plan = check(quarrix::client::check_columnar_write_fields(corpus.schema->fields(), *schema), "plan");
  quarrix::IndexBuilder parts;
  parts.schema(*schema).settings(quarrix::client::hot_writer_index_settings());
  auto index = check(quarrix::client::create_index_in_dir(parts, std::make_unique<quarrix::RamDirectory>()), "index");
  // Starts after the index exists, so only the creation of the segment and its writer, the batches
  // and the finish are measured.
  const auto start = Clock::now();
  const quarrix::Segment segment = index->new_segment();
  auto writer = check(quarrix::SegmentWriter::create_for_segment(1'000'000'000, segment), "segment writer");
  for (const auto& batch : corpus.batches) check(quarrix::write_record_batch(**writer, *batch, *plan), "batch");
  // Part of the measured time, as the segment is not complete until it has been finished.
  check(quarrix::finish_segment(**writer), "finish");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report("arrow_segment_writer", corpus, seconds, 1, index_bytes(*index));
}

// Ingests the corpus into a folder, which also prints a result line of its own, then times a copy
// of that index which leaves out 1,000 keys.
void clone_without_keys(const Corpus& corpus, const fs::path& work) {
  const fs::path source = work / "clone-source";
  hot_writer_ingest(corpus, source, 1'000'000'000, "clone_source_ingest");
  std::vector<std::string> keys;
  // Spreads the keys evenly over the corpus: with 50,000 documents the step is 50, giving doc-0,
  // doc-50 and so on up to doc-49950. The keys are distinct only if there are at least 1,000
  // documents.
  for (std::size_t i = 0; i < 1000; ++i) keys.push_back("doc-" + std::to_string(i * (corpus.docs / 1000)));
  const fs::path destination = work / "clone-copy";
  // The copy starts from an absent destination, and the removal is not timed.
  fs::remove_all(destination);
  const auto start = Clock::now();
  auto count = quarrix::client::clone_index_without_keys(source, destination, "id", keys);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!count) throw std::runtime_error("clone: " + count.error());
  std::printf("{\"name\":\"clone_1000_keys\",\"seconds\":%.4f,\"live_docs\":%llu}\n", seconds,
              static_cast<unsigned long long>(*count));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <work dir>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path work = argv[2];
    fs::create_directories(work);
    const Corpus corpus = make_batches(quarrix::bench::load_corpus(argv[1]));
    arrow_writer_alone(corpus);
    // Each arena size is measured in a folder and then in memory, so the gap between the two lines
    // shows the cost of the files.
    for (const std::uint64_t arena : {std::uint64_t{50'000'000}, std::uint64_t{1'000'000'000}}) {
      const std::string suffix = arena == 50'000'000 ? "50MB" : "1GB";
      hot_writer_ingest(corpus, work / ("hot-" + suffix), arena, ("hot_folder_" + suffix).c_str());
      hot_writer_ingest(corpus, fs::path(), arena, ("hot_memory_" + suffix).c_str());
    }
    // A second run of the same measurement after the hot-writer runs. It prints another line with
    // the same name, so whatever reads the output must expect two of them.
    arrow_writer_alone(corpus);
    clone_without_keys(corpus, work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
