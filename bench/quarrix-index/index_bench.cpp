// Indexes the reference corpus (title and body, positions, fieldnorms) into an on-disk index and
// reports documents/s, MB/s and the size of every segment component. The clock runs from documents in
// memory to a committed meta.json: adding, finishing each segment (a new one whenever the writer's
// memory figure reaches the budget) and the commit.
//
//   quarrix_index_bench <corpus.jsonl> <index folder> [--budget-mb N] [--stored]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/fts_corpus.hpp"
#include "bench/common/result_check.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace {

using namespace quarrix;

using bench::check;
using bench::corpus_schema;
using bench::create_fresh_index;
using bench::CorpusDoc;
using bench::load_corpus;

}  // namespace

// Drives the segment writer directly instead of going through an index writer, so the program
// itself decides when a segment ends and what the index metadata lists. Documents are converted to
// field lists first, then added to one segment at a time; each full segment is finished and its
// meta collected, and a single save_index_meta call at the end records them all. Afterwards the
// index folder is scanned to split its size by file extension.
int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <index folder> [--budget-mb N] [--stored]\n", argv[0]);
    return 2;
  }
  const std::string corpus_path = argv[1];
  const std::filesystem::path folder = argv[2];
  // The default is 1024 << 20 = 1073741824 bytes. The option is shifted the same way, so budgets
  // count in units of 1048576 bytes, while the reported MB/s divides by 1e6.
  std::uint64_t budget = 1024ULL << 20;
  bool stored = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails this test and ends up as an unknown argument.
    if (arg == "--budget-mb" && i + 1 < argc) {
      budget = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (arg == "--stored") {
      stored = true;
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }

  const std::vector<CorpusDoc> corpus = load_corpus(corpus_path);
  double bytes = 0;
  for (const CorpusDoc& d : corpus) bytes += static_cast<double>(d.title.size() + d.body.size());
  // Built ahead of the clock so that copying the strings isn't timed. The numbers 0 and 1 are
  // field positions and must match the order of title and body in the schema.
  std::vector<DocumentFields> docs;
  docs.reserve(corpus.size());
  for (const CorpusDoc& d : corpus) docs.push_back({{0, OwnedValue(d.title)}, {1, OwnedValue(d.body)}});

  const Schema schema = corpus_schema(stored);
  const Index index = create_fresh_index(folder, schema);

  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double cpu_start = cpu_now();
  const auto start = std::chrono::steady_clock::now();
  std::vector<SegmentMeta> segments;
  // Part of the total time, not an addition to it: it sums the finish_segment calls that run
  // inside the main clock.
  double finish_seconds = 0;
  // Shared by both loops: the inner one stops at a full segment and the outer one resumes at the
  // next document, so none is skipped or added twice.
  std::size_t next = 0;
  while (next < docs.size()) {
    const Segment segment = index.new_segment();
    auto writer = check(SegmentWriter::create_for_segment(budget, segment), "segment writer");
    while (next < docs.size()) {
      check(writer->add_document(next, docs[next]), "add_document");
      ++next;
      // Tested after the add, so a segment takes at least one document and the loop moves on even
      // with a budget of 0, which gives one segment per document. A segment can therefore pass the
      // budget by what its last document needs.
      if (writer->mem_usage() >= budget) break;
    }
    const std::uint32_t max_doc = writer->max_doc();
    const auto finish_start = std::chrono::steady_clock::now();
    check(finish_segment(*writer), "finish_segment");
    finish_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - finish_start).count();
    // The new segment's handle doesn't know its document count yet, so the count read from the
    // writer is attached before the meta is stored.
    segments.push_back(segment.with_max_doc(max_doc).meta());
  }
  IndexMeta meta;
  meta.schema = schema;
  meta.segments = segments;
  // Set to the number of documents added, one past the last position handed to add_document.
  meta.opstamp = docs.size();
  check(save_index_meta(meta, index.directory()), "commit");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // On a busy machine the process's CPU time is the steadier figure (all its threads on the one core).
  const double cpu_seconds = cpu_now() - cpu_start;

  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The total takes in every entry of the folder, including metadata such as meta.json, so it
    // can exceed the sum of the components printed.
    const std::uint64_t size = entry.file_size();
    total += size;
    sizes[entry.path().extension().string()] += size;
  }
  // The keys include the leading dot, as extension() returns it. Looking up an extension with no
  // files inserts 0, so an absent component is reported as 0 bytes.
  const std::uint64_t inverted = sizes[".term"] + sizes[".idx"] + sizes[".pos"] + sizes[".fieldnorm"];
  std::printf(
      "{\"engine\":\"quarrix\",\"docs\":%zu,\"bytes\":%.0f,\"segments\":%zu,\"seconds\":%.3f,\"cpu_seconds\":%.3f,\"finish_seconds\":%.3f,\"docs_per_s\":%.0f,"
      "\"mb_per_s\":%.1f,\"terms_bytes\":%llu,\"postings_bytes\":%llu,\"positions_bytes\":%llu,"
      "\"fieldnorms_bytes\":%llu,\"inverted_bytes\":%llu,\"fast_bytes\":%llu,\"store_bytes\":%llu,\"total_bytes\":%llu}\n",
      docs.size(), bytes, segments.size(), seconds, cpu_seconds, finish_seconds, static_cast<double>(docs.size()) / seconds, bytes / 1e6 / seconds,
      static_cast<unsigned long long>(sizes[".term"]), static_cast<unsigned long long>(sizes[".idx"]),
      static_cast<unsigned long long>(sizes[".pos"]), static_cast<unsigned long long>(sizes[".fieldnorm"]),
      static_cast<unsigned long long>(inverted), static_cast<unsigned long long>(sizes[".fast"]),
      static_cast<unsigned long long>(sizes[".store"]), static_cast<unsigned long long>(total));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_index_bench: %s\n", e.what());
  return 1;
}
