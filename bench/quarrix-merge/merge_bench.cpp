// Merges segments of the reference corpus (title and body with positions, stored documents) into one
// and reports the merge's documents/s and MB/s of corpus text: without deletes, and with a share of
// the documents deleted. The clock runs from opening the merge to the closed new segment.
//
//   quarrix_merge_bench <corpus.jsonl> <index folder> [--segments N] [--delete-percent P]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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
#include "quarrix/src/indexer/segment_merger.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace {

using namespace quarrix;

using bench::check;
using bench::corpus_schema;
using bench::create_fresh_index;
using bench::CorpusDoc;
using bench::load_corpus;

}  // namespace

// Prepares the source segments and a set of surviving documents for each, then times one merge of
// them all. The segments and alive lists run in parallel, so entry k of one belongs to entry k of
// the other when both go to open_index_merger. Building the sources and choosing the deletions
// happen before the clock starts, and measuring the merged files happens after it stops.
int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <index folder> [--segments N] [--delete-percent P]\n", argv[0]);
    return 2;
  }
  const std::string corpus_path = argv[1];
  const std::filesystem::path folder = argv[2];
  std::size_t num_segments = 8;
  unsigned delete_percent = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--segments" && i + 1 < argc) {
      num_segments = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--delete-percent" && i + 1 < argc) {
      delete_percent = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  // The count divides the corpus size below; strtoull also gives 0 for text that isn't a number,
  // so such input stops here too.
  if (num_segments == 0) throw std::runtime_error("--segments must be at least 1");

  const std::vector<CorpusDoc> corpus = load_corpus(corpus_path);
  double bytes = 0;
  for (const CorpusDoc& d : corpus) bytes += static_cast<double>(d.title.size() + d.body.size());

  const Schema schema = corpus_schema(true);
  const Index index = create_fresh_index(folder, schema);

  // The segments to merge: the corpus cut into equal runs of documents.
  std::vector<Segment> segments;
  // Rounded up so that no documents are left over, which can yield fewer segments than asked for:
  // 10 documents with 8 segments give (10 + 7) / 8 = 2 per segment, hence 5 segments. The output
  // reports the real number.
  const std::size_t per_segment = (corpus.size() + num_segments - 1) / num_segments;
  for (std::size_t first = 0; first < corpus.size(); first += per_segment) {
    const Segment segment = index.new_segment();
    // Memory use isn't polled in this loop, so the document range alone decides where a segment
    // ends.
    auto writer = check(SegmentWriter::create_for_segment(2048ULL << 20, segment), "segment writer");
    const std::size_t end = std::min(corpus.size(), first + per_segment);
    for (std::size_t i = first; i < end; ++i) {
      const DocumentFields doc{{0, OwnedValue(corpus[i].title)}, {1, OwnedValue(corpus[i].body)}};
      check(writer->add_document(i, doc), "add_document");
    }
    check(finish_segment(*writer), "finish segment");
    // The count must be attached here, because the deletion step below reads it back through
    // meta().max_doc() to size its bitmap.
    segments.push_back(segment.with_max_doc(static_cast<std::uint32_t>(end - first)));
  }

  std::vector<std::optional<AliveSet>> alive;
  // The fixed seed makes repeated runs with the same corpus and options delete the same documents.
  std::mt19937 rng(21);
  for (const Segment& s : segments) {
    if (delete_percent == 0) {
      // An empty optional keeps the list aligned with segments and stands for a segment without
      // deletes.
      alive.emplace_back();
      continue;
    }
    const std::uint32_t n = s.meta().max_doc();
    // One bit per document, rounded up to whole words: 130 documents need (130 + 63) / 64 = 3
    // words. Bits start at 0, meaning deleted, and the loop sets those of the survivors; document
    // 70 is bit 6 of word 1. With 10 percent, remainders 0 to 9 stay deleted, and from 100 percent
    // up no document survives.
    std::vector<std::uint64_t> words((n + 63) / 64);
    for (std::uint32_t d = 0; d < n; ++d)
      if (rng() % 100 >= delete_percent) words[d / 64] |= 1ULL << (d % 64);
    alive.emplace_back(AliveSet::from_words(n, words));
  }

  const auto start = std::chrono::steady_clock::now();
  auto merger = check(open_index_merger(std::make_shared<const Schema>(schema), segments, alive), "open merger");
  const Segment merged = index.new_segment();
  // The serializer is moved into merge_segments and can't be used after that call.
  auto serializer = check(SegmentSerializer::open(merged), "serializer");
  const std::uint32_t docs = check(merge_segments(merger, std::move(serializer)), "merge");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::uint64_t merged_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The folder also holds the source segments, so just the files whose names start with the
    // merged segment's id are counted.
    if (name.rfind(merged.id().uuid_string(), 0) == 0) merged_bytes += entry.file_size();
  }
  // Both rates use the whole input, deleted documents included, so they describe corpus consumed
  // rather than output written; docs_out gives the count returned by the merge.
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"merge\",\"segments\":%zu,\"delete_percent\":%u,\"docs_in\":%zu,"
              "\"docs_out\":%u,\"seconds\":%.4f,\"docs_per_s\":%.1f,\"mb_per_s\":%.3f,\"merged_bytes\":%llu}\n",
              segments.size(), delete_percent, corpus.size(), docs, seconds, corpus.size() / seconds, bytes / 1e6 / seconds,
              static_cast<unsigned long long>(merged_bytes));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_merge_bench: %s\n", e.what());
  return 1;
}
