// Index writer figures on the reference corpus:
//   index <corpus.jsonl> <work-dir> <threads...>  documents through the writer, one commit at the end
//   commit <work-dir> <rounds> <docs-per-round>   latency of commits (empty, and after small batches)
//   query <index-dir> <queries.txt> <reps>         top-10 latency of the single-term queries on a
//                                                  committed index (the one `index` left behind)
// Every run builds a fresh on-disk index under <work-dir>.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/value_codec.hpp"

// In query_pass.cpp (the term types cannot share a translation unit with the document values).
int run_query_pass(const std::string& folder, const std::string& queries, int reps);

namespace {

using namespace quarrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the index writer in bulk loads and in small commits, and hands query timing to
// run_query_pass. main picks the mode from the first argument, and errors thrown further down end
// there as a message and exit code 1. Both writing modes start from fresh_index, turn each Doc
// into document fields and pass these to an IndexWriter, which is finished at the end. The bulk
// mode leaves its indexes on disk, so that the query mode can open one of them afterwards.
struct Doc {
  std::uint64_t id;
  std::string title;
  std::string body;
};

Schema corpus_schema() {
  SchemaBuilder b;
  NumericOptions id;
  id.indexed = true;
  id.stored = true;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  // The order of these two calls matters: fields_of addresses the text as field 0 and the id as
  // field 1.
  if (!b.add_field(*FieldEntry::new_text("text", text)) || !b.add_field(*FieldEntry::new_u64("id", id))) {
    throw std::runtime_error("schema");
  }
  return std::move(b).build();
}

Index fresh_index(const fs::path& folder) {
  // Deletes whatever the folder held, so an earlier run leaves nothing behind to be counted.
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("directory");
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!dir) throw std::runtime_error("managed directory");
  Schema schema = corpus_schema();
  IndexSettings settings;
  // The metadata has to be saved first, because the index is then assembled from what
  // load_index_meta reads back.
  if (!save_new_index_meta(schema, settings, *dir)) throw std::runtime_error("meta");
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*dir, inventory);
  if (!meta) throw std::runtime_error("load meta");
  return Index::from_parts(std::move(*dir), *meta, inventory);
}

DocumentFields fields_of(const Doc& d) {
  DocumentFields f;
  // Title and body share one field, with a newline to keep the last word of the title apart from
  // the first of the body.
  f.emplace_back(0, OwnedValue(d.title + "\n" + d.body));
  f.emplace_back(1, OwnedValue(d.id));
  return f;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int run_index(const std::string& corpus, const fs::path& work, const std::vector<std::size_t>& threads) {
  std::vector<Doc> docs;
  std::size_t bytes = 0;
  std::ifstream in(corpus);
  if (!in) throw std::runtime_error("cannot open " + corpus);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A malformed line or a missing key throws and ends the run. Parsing is done for the whole
    // corpus up front, so it doesn't count towards the indexing time.
    const auto j = nlohmann::json::parse(line);
    docs.push_back({j.at("id").get<std::uint64_t>(), j.at("title").get<std::string>(), j.at("body").get<std::string>()});
    bytes += docs.back().title.size() + docs.back().body.size();
  }
  std::printf("corpus: %zu documents, %.1f MB of text\n", docs.size(), static_cast<double>(bytes) / 1e6);
  for (std::size_t n : threads) {
    // The folder is named after the thread count, so different counts keep separate indexes, while
    // a repeated count replaces its earlier one.
    Index index = fresh_index(work / ("index-" + std::to_string(n)));
    IndexWriterOptions options;
    options.num_threads = n;
    auto writer = IndexWriter::create(index, options);
    if (!writer) throw std::runtime_error(writer.error().text());
    const auto t0 = Clock::now();
    // Batches hold up to 64 documents: 130 documents go in as 64, 64 and 2. Converting them with
    // fields_of falls inside the timed span.
    for (std::size_t i = 0; i < docs.size(); i += 64) {
      std::vector<DocumentFields> batch;
      for (std::size_t k = i; k < std::min(docs.size(), i + 64); ++k) batch.push_back(fields_of(docs[k]));
      (*writer)->add_batch(std::move(batch));
    }
    auto committed = (*writer)->commit();
    if (!committed) throw std::runtime_error(committed.error().text());
    const double indexed = seconds_since(t0);
    // Counted before finish, which takes the writer over and may merge segments.
    const std::size_t segments = (*writer)->segment_updater().committed_metas().size();
    const auto t1 = Clock::now();
    // Timed apart from the commit, so that the indexing rate doesn't include this wait.
    if (auto st = IndexWriter::finish(std::move(*writer)); !st) throw std::runtime_error(st.error().text());
    const double merged = seconds_since(t1);
    std::size_t after = 0;
    // Counts the .store files on disk, as the writer is gone by now and can't be asked.
    for (const auto& e : fs::directory_iterator(work / ("index-" + std::to_string(n)))) {
      after += e.path().extension() == ".store" ? 1 : 0;
    }
    std::printf(
        "threads %zu: %.2f s to commit (%.0f docs/s, %.1f MB/s), %zu segments; finish (merges) %.2f s, %zu segment "
        "files left\n",
        n, indexed, static_cast<double>(docs.size()) / indexed, static_cast<double>(bytes) / 1e6 / indexed, segments,
        merged, after);
  }
  return 0;
}

// Takes the samples by value, so sorting leaves the caller's list in its original order.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // The position is rounded down: with 10 samples the median is at index 4 and p90 at index 8.
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%s: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu commits)\n", what, at(0.5), at(0.9), ms.back(),
              ms.size());
}

int run_commit(const fs::path& work, std::size_t rounds, std::size_t per_round) {
  Index index = fresh_index(work / "commit");
  auto writer = IndexWriter::create(index);
  if (!writer) throw std::runtime_error(writer.error().text());
  std::vector<double> empty;
  std::vector<double> small;
  std::uint64_t id = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    // Nothing was added since the previous commit, so this measures a commit without new
    // documents. From the second round on, the index already holds the earlier batches.
    if (!(*writer)->commit()) throw std::runtime_error("commit");
    empty.push_back(seconds_since(t0) * 1e3);
    for (std::size_t k = 0; k < per_round; ++k) {
      // Braced initializers run left to right, so the texts see the id after the increment: the
      // document with id 0 is titled "title 1".
      Doc d{id++, "title " + std::to_string(id), "a small body of words number " + std::to_string(id)};
      (*writer)->add_document(fields_of(d));
    }
    // The clock restarts here, which leaves the time spent in add_document out of the figure.
    t0 = Clock::now();
    if (!(*writer)->commit()) throw std::runtime_error("commit");
    small.push_back(seconds_since(t0) * 1e3);
  }
  report("empty commit", empty);
  report(("commit after " + std::to_string(per_round) + " documents").c_str(), small);
  // Not part of either figure, but its failure sets the exit code.
  return IndexWriter::finish(std::move(*writer)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    // At least one thread count is needed, hence five or more arguments; the other modes take an
    // exact number. A mismatch falls through to the usage text and exit code 2.
    if (mode == "index" && argc >= 5) {
      std::vector<std::size_t> threads;
      // stoul throws on text that isn't a number, and the handler below turns that into an error
      // message.
      for (int i = 4; i < argc; ++i) threads.push_back(std::stoul(argv[i]));
      return run_index(argv[2], argv[3], threads);
    }
    if (mode == "commit" && argc == 5) return run_commit(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    if (mode == "query" && argc == 5) return run_query_pass(argv[2], argv[3], std::stoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s index <corpus.jsonl> <work-dir> <threads...>\n"
                 "       %s commit <work-dir> <rounds> <docs-per-round>\n"
                 "       %s query <index-dir> <queries.txt> <reps>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
