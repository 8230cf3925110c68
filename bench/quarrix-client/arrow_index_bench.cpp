// Indexing the reference corpus from Arrow record batches of 2048 rows next to adding the same rows as
// documents one at a time: title and body tokenized with positions, id raw and fast, size u64 fast, all
// stored. Each path fills segment writers up to the memory budget and finishes them into an on-disk
// index; prints one JSON line per path with documents/s and MB/s of title and body text.
//   quarrix_arrow_index_bench <corpus.jsonl> <work-folder> [repetitions] [budget-MB] [arrow|documents]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/fts_corpus.hpp"
#include "bench/common/result_check.hpp"
#include "platform/arrow/builders.hpp"
#include "quarrix/src/indexer/arrow_batch_writer.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"

namespace {

using namespace quarrix;
namespace arrow = plat::arrow;

constexpr std::int64_t kBatchRows = 2048;

// The order of the add_field calls matters: title, body, id and size become fields 0 to 3, and
// kPlan and to_documents() refer to them by those numbers.
Schema bench_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  bench::check(b.add_field(bench::check(FieldEntry::new_text("title", text), "title")), "title");
  bench::check(b.add_field(bench::check(FieldEntry::new_text("body", text), "body")), "body");
  TextOptions id;
  id.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  id.fast = FastFieldTextOptions::is_enabled(true);
  id.stored = true;
  bench::check(b.add_field(bench::check(FieldEntry::new_text("id", id), "id")), "id");
  NumericOptions size;
  size.fast = size.stored = true;
  bench::check(b.add_field(bench::check(FieldEntry::new_u64("size", size), "size")), "size");
  return std::move(b).build();
}

// Both numbers in an entry agree because the batches list their columns in the schema's field
// order; moving a column or a field means changing this plan as well.
const std::vector<ColumnPlanEntry> kPlan = {{0, 0, ColumnKind::TextTokenized},
                                            {1, 1, ColumnKind::TextTokenized},
                                            {2, 2, ColumnKind::StringIndexed},
                                            {3, 3, ColumnKind::U64}};

std::vector<arrow::RecordBatchPtr> to_batches(const std::vector<bench::CorpusDoc>& docs) {
  auto schema = arrow::make_schema({arrow::Field("title", arrow::utf8()), arrow::Field("body", arrow::utf8()),
                                    arrow::Field("id", arrow::utf8()), arrow::Field("size", arrow::uint64())});
  std::vector<arrow::RecordBatchPtr> out;
  for (std::size_t from = 0; from < docs.size(); from += kBatchRows) {
    // The last batch takes what is left: 5000 documents give batches of 2048, 2048 and 904 rows.
    // An empty corpus gives no batch.
    const std::size_t to = std::min(docs.size(), from + kBatchRows);
    arrow::StringBuilder title, body, id;
    arrow::UInt64Builder size;
    for (std::size_t i = from; i < to; ++i) {
      title.append(docs[i].title);
      body.append(docs[i].body);
      // The id is the row's position in the whole corpus, not in its batch, so it matches the id
      // that to_documents() gives the same row.
      id.append(std::to_string(i));
      size.append(docs[i].title.size() + docs[i].body.size());
    }
    std::vector<arrow::Array> columns = {bench::check(title.finish(), "title"), bench::check(body.finish(), "body"),
                                         bench::check(id.finish(), "id"), bench::check(size.finish(), "size")};
    out.push_back(bench::check(arrow::RecordBatch::make(schema, std::move(columns)), "batch"));
  }
  return out;
}

std::vector<DocumentFields> to_documents(const std::vector<bench::CorpusDoc>& docs) {
  std::vector<DocumentFields> out;
  out.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    out.push_back({{0, OwnedValue(docs[i].title)},
                   {1, OwnedValue(docs[i].body)},
                   {2, OwnedValue(std::to_string(i))},
                   {3, OwnedValue(std::uint64_t{docs[i].title.size() + docs[i].body.size()})}});
  }
  return out;
}

struct Timing {
  double wall = 0;
  double cpu = 0;  // the process's CPU time (finishing adds a fast-field thread)
};

// This clock adds up the time of all threads in the process, so the result can exceed the wall
// time when threads run in parallel.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `add(writer, k)` for k = 0, 1, ... until it returns false, finishing a segment whenever the
// writer reaches the budget, and the last one at the end.
Timing index_all(const Index& index, std::uint64_t budget, const std::function<bool(SegmentWriter&, std::size_t)>& add) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  std::unique_ptr<SegmentWriter> writer;
  for (std::size_t k = 0;; ++k) {
    // A writer is created before it is known whether item k exists. If the previous item filled
    // the budget and was the last one, this writer stays empty.
    if (!writer) writer = bench::check(SegmentWriter::create_for_segment(budget, index.new_segment()), "writer");
    if (!add(*writer, k)) break;
    // Memory is checked only after an item is added, so a segment can exceed the budget by one
    // item: a single document on one path, but a batch of up to 2048 rows on the other. The two
    // paths may therefore cut their segments at different rows.
    if (writer->mem_usage() >= budget) {
      bench::check(finish_segment(*writer), "finish");
      writer.reset();
    }
  }
  // The document count keeps an empty writer from being finished as a segment, which covers both
  // an empty corpus and a budget reached exactly on the last item.
  if (writer && writer->max_doc() > 0) bench::check(finish_segment(*writer), "finish");
  return Timing{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                process_cpu_seconds() - cpu_start};
}

// Wall and CPU time are minimized separately, so the two best values may come from different
// repetitions.
void keep_best(Timing& best, Timing t) {
  best.wall = std::min(best.wall, t.wall);
  best.cpu = std::min(best.cpu, t.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <work-folder> [repetitions] [budget-MB]\n", argv[0]);
    return 2;
  }
  const auto corpus = bench::load_corpus(argv[1]);
  const std::filesystem::path work = argv[2];
  const int reps = argc > 3 ? std::stoi(argv[3]) : 3;
  // The argument is in units of 2^20 bytes, so the default 256 becomes 268,435,456.
  const std::uint64_t budget = (argc > 4 ? std::stoull(argv[4]) : 256) << 20;
  const std::string only = argc > 5 ? argv[5] : "";
  double bytes = 0;
  for (const auto& d : corpus) bytes += static_cast<double>(d.title.size() + d.body.size());
  // Both input forms are built before any timing starts, so the results measure indexing and not
  // the conversion of the corpus.
  const auto batches = to_batches(corpus);
  const auto documents = to_documents(corpus);
  const Schema schema = bench_schema();

  // The huge start values lose to any real time. A path that never ran keeps them, and the report
  // and the ratio below use that to leave it out.
  Timing best_arrow{1e30, 1e30}, best_docs{1e30, 1e30};
  for (int rep = 0; rep < reps; ++rep) {
    if (only != "documents") {
      // Every repetition starts with a fresh index, so no segments pile up from the one before;
      // creating it falls outside the time taken in index_all().
      const Index index = bench::create_fresh_index(work / "arrow", schema);
      keep_best(best_arrow, index_all(index, budget, [&](SegmentWriter& w, std::size_t k) {
        if (k >= batches.size()) return false;
        bench::check(write_record_batch(w, *batches[k], kPlan), "batch");
        return true;
      }));
    }
    if (only != "arrow") {
      const Index index = bench::create_fresh_index(work / "docs", schema);
      keep_best(best_docs, index_all(index, budget, [&](SegmentWriter& w, std::size_t k) {
        if (k >= documents.size()) return false;
        bench::check(w.add_document(k, documents[k]), "document");
        return true;
      }));
    }
  }
  // Removing a folder that doesn't exist is no error, so this also works when just one path ran.
  std::filesystem::remove_all(work / "arrow");
  std::filesystem::remove_all(work / "docs");
  const auto report = [&](const char* path, Timing t) {
    if (t.wall > 1e29) return;
    const double docs = static_cast<double>(corpus.size());
    // MB here means 1,000,000 bytes of title and body text; ids and the JSON around them are not
    // counted.
    std::printf(
        "{\"engine\":\"quarrix\",\"path\":\"%s\",\"docs\":%zu,\"bytes\":%.0f,\"seconds\":%.4f,\"docs_per_s\":%.1f,"
        "\"MB_per_s\":%.3f,\"cpu_seconds\":%.4f,\"MB_per_cpu_s\":%.3f}\n",
        path, corpus.size(), bytes, t.wall, docs / t.wall, bytes / 1e6 / t.wall, t.cpu, bytes / 1e6 / t.cpu);
  };
  report("arrow_batches", best_arrow);
  report("documents", best_docs);
  if (best_arrow.wall < 1e29 && best_docs.wall < 1e29) {
    // Times are divided the other way round to give a speed ratio: 10 s for documents and 5 s for
    // batches print 2.000, meaning batches are twice as fast.
    std::printf("{\"arrow_over_documents\":%.3f,\"arrow_over_documents_cpu\":%.3f}\n", best_docs.wall / best_arrow.wall,
                best_docs.cpu / best_arrow.cpu);
  }
  return 0;
}
