// Arrow output of the batch reader on the reference corpus, one core:
//   arrow_output_bench <corpus.jsonl> <work-dir> [repeats=16] [passes=3] [no-duckdb]
// Builds an on-disk index of the corpus repeated `repeats` times (title and body tokenized with positions,
// id raw and fast, size u64 fast, all stored), then times full scans through QuarrixBatchReader: fast
// `size` beside a memcpy of the same values, fast `id`, stored `title` + `body` beside DuckDB reading the
// same columns from Parquet (lz4, threads=1) into Arrow, and DuckDB scanning our stream beside its
// read_parquet.
#include <duckdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/batch_reader_scan.hpp"
#include "bench/common/duck_session.hpp"
#include "bench/common/fts_bench_index.hpp"
#include "bench/common/reader_bench_index.hpp"
#include "platform/arrow/c_stream.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace {

using namespace quarrix;
using quarrix::client::QuarrixBatchReader;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a run can't distort or reverse a
// measurement.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Turns a failed step into an exception; main catches it, prints the text and exits with 1, so the
// helpers here need no error returns.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Four parallel columns: position k is the same document in each vector, and load pushes to all
// four for each parsed line to keep them equal in length.
struct Corpus {
  std::vector<std::string> titles, bodies;
  std::vector<std::uint64_t> ids, sizes;
};

// Reads one JSON object per line. An absent key falls back to an empty string or 0, while a
// malformed line makes the parser throw and ends the run.
Corpus load(const std::string& path) {
  Corpus c;
  std::ifstream in(path);
  check(static_cast<bool>(in), "cannot open " + path);
  for (std::string line; std::getline(in, line);) {
    // An empty line is not valid JSON, so parsing it would throw; skipping it lets the file end in
    // blank lines.
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    c.titles.push_back(j.value("title", ""));
    c.bodies.push_back(j.value("body", ""));
    c.ids.push_back(j.value("id", std::uint64_t{0}));
    c.sizes.push_back(j.value("size", std::uint64_t{0}));
  }
  return c;
}

// Adds the whole corpus once per repeat through a two-thread writer and commits once at the end.
// The numbers 0 to 3 used for the fields are positions in bench::reader_bench_schema(), so a
// change of the field order there must be carried over here.
void build_index(const Corpus& c, const fs::path& folder, int repeats) {
  Index index = bench::create_fresh_index(folder, bench::reader_bench_schema());
  IndexWriterOptions options;
  options.num_threads = 2;
  options.memory_per_thread = 400'000'000;
  auto writer = IndexWriter::create(index, options);
  check(writer.has_value(), "writer");
  const auto t0 = Clock::now();
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t k = 0; k < c.titles.size(); ++k) {
      DocumentFields f;
      f.emplace_back(0, OwnedValue(c.titles[k]));
      f.emplace_back(1, OwnedValue(c.bodies[k]));
      // The repeat number goes into the id so that copies of one document keep different ids: id
      // 41 becomes "r0-41" in the first round and "r2-41" in the third. Without it the id
      // dictionary would not grow with `repeats`.
      f.emplace_back(2, OwnedValue("r" + std::to_string(r) + "-" + std::to_string(c.ids[k])));
      f.emplace_back(3, OwnedValue(c.sizes[k]));
      (*writer)->add_document(std::move(f));
    }
  }
  // The commit has to come before finish, which takes the writer by move and leaves nothing to
  // commit through.
  check((*writer)->commit().has_value(), "commit");
  check(IndexWriter::finish(std::move(*writer)).has_value(), "finish");
  std::printf("index built: %zu documents in %.1f s\n", c.titles.size() * repeats, seconds_since(t0));
}

using bench::Scan;

// The database session, and our reader's stream exposed to it as a view.
struct Duck : bench::DuckSession {
  // Runs the query into Arrow arrays (released at once); returns rows, text bytes and the time taken.
  Scan to_arrow_text(const std::string& sql) {
    Scan s;
    const auto t0 = Clock::now();
    // The callback sees each result array while it is still valid and only adds up sizes, so no
    // array is kept in memory after its turn.
    s.rows = to_arrow(sql, [&](const ArrowArray& array) {
      for (std::int64_t c = 0; c < array.n_children; ++c) {
        const ArrowArray* child = array.children[c];
        // In Arrow's Utf8 layout buffer 1 holds 32-bit offsets into the text. The difference
        // between two of them gives the bytes of a whole column without touching the text: with
        // offset 2 and length 3 it is offsets[5] - offsets[2]. The query must therefore yield only
        // columns of this layout.
        const auto* offsets = static_cast<const std::int32_t*>(child->buffers[1]);
        s.bytes += static_cast<std::uint64_t>(offsets[child->offset + child->length] - offsets[child->offset]);
      }
    });
    s.seconds = seconds_since(t0);
    return s;
  }
  // Exposes a fresh stream of the reader as view `name`.
  void register_stream(const Searcher& searcher, const std::vector<std::string>& columns, const std::string& name,
                       ArrowArrayStream* stream) {
    // A new reader is made on each call because a stream is read through once; a second scan over
    // the same one would find it used up.
    auto reader = QuarrixBatchReader::create(searcher, AllQuery(), columns, std::nullopt, false, false);
    check(reader.has_value(), "reader");
    // The callback below holds a copy of this pointer, which keeps the reader alive after this
    // function has returned and while DuckDB is still pulling batches.
    auto shared = std::make_shared<QuarrixBatchReader>(std::move(*reader));
    plat::arrow::export_stream(shared->schema(),
                               [shared]() -> plat::Result<plat::arrow::RecordBatchPtr> {
                                 // A reader error is converted to the platform's error type, which
                                 // the exported stream expects from its callback.
                                 auto batch = shared->next_batch();
                                 if (!batch) return plat::fail(batch.error().to_platform());
                                 return *batch;
                               },
                               stream);
    // DuckDB is handed a pointer to the caller's struct, so the caller must keep it in place until
    // its query is done and then call release itself.
    check(duckdb_arrow_scan(connection(), name.c_str(), reinterpret_cast<duckdb_arrow_stream>(stream)) == DuckDBSuccess,
          "arrow scan");
  }
};

// Prints one row of the table. For example, 2,000,000 rows in 0.5 s give 500.0 ms and 4.0 M
// rows/s; the text rate is left out when no bytes were counted.
void report(const char* what, const Scan& s) {
  std::printf("%-44s %9.1f ms  %8.1f M rows/s", what, s.seconds * 1e3, static_cast<double>(s.rows) / s.seconds / 1e6);
  if (s.bytes > 0) std::printf("  %6.2f GB/s of text", static_cast<double>(s.bytes) / s.seconds / 1e9);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <work-dir> [repeats] [passes] [no-duckdb]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path work = argv[2];
    const int repeats = argc > 3 ? std::stoi(argv[3]) : 16;
    const int passes = argc > 4 ? std::stoi(argv[4]) : 3;
    // The word counts only as the fifth argument, so repeats and passes must be given before it;
    // any other text there leaves DuckDB on.
    const bool with_duckdb = argc <= 5 || std::string(argv[5]) != "no-duckdb";
    // The repeat count is part of the name, so runs with different repeats keep separate indexes.
    // The corpus path is not, so another corpus needs another work directory.
    const fs::path folder = work / ("arrow-output-x" + std::to_string(repeats));
    // An existing meta.json means the index is reused, and the corpus is then not even read.
    if (!fs::exists(folder / "meta.json")) build_index(load(argv[1]), folder, repeats);
    Index index = bench::open_committed_index(folder);
    auto index_reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
    check(index_reader.has_value(), "index reader");
    // One searcher serves all the scans below, so they see the same segments and documents.
    const Searcher searcher = index_reader->searcher();
    std::printf("%llu documents in %zu segments\n", static_cast<unsigned long long>(searcher.total_num_docs()),
                searcher.segment_readers().size());

    const Scan size = bench::best_of(passes, [&] { return bench::scan_all_documents(searcher, {"size"}); });
    // The floor: a memcpy of the same values into a fresh buffer, 2048 at a time.
    std::vector<std::uint64_t> values(size.rows);
    // The contents are generated from the position; what matches the index is the number and width
    // of the values, which is what the cost of a memcpy depends on.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = i * 2654435761ULL;
    const Scan copy = bench::best_of(passes, [&] {
      Scan s;
      const auto t0 = Clock::now();
      for (std::size_t at = 0; at < values.size(); at += 2048) {
        // The last piece may be shorter: 5,000 values are copied as 2048, 2048 and 904.
        const std::size_t n = std::min<std::size_t>(2048, values.size() - at);
        // The buffer is allocated and zeroed inside the timed loop, so the floor includes the cost
        // of a new buffer for each batch.
        std::vector<std::uint64_t> out(n);
        std::memcpy(out.data(), values.data() + at, n * sizeof(std::uint64_t));
        // Reading an element of the copy makes the result depend on it, so the optimizer can't
        // drop the memcpy as unused work.
        s.rows += out[n - 1] == 1 ? 0 : n;
      }
      s.seconds = seconds_since(t0);
      return s;
    });
    report("fast size (UInt64)", size);
    report("memcpy of the same values, 2048 a batch", copy);
    std::printf("  fast size / memcpy time: %.2fx\n", size.seconds / copy.seconds);
    report("fast id (Utf8 through the dictionary)",
           bench::best_of(passes, [&] { return bench::scan_all_documents(searcher, {"id"}); }));
    const Scan stored =
        bench::best_of(passes, [&] { return bench::scan_all_documents(searcher, {"title", "body"}); });
    report("stored title + body", stored);
    // Leaves before a database session is opened or the Parquet file is written.
    if (!with_duckdb) return 0;

    Duck duck;
    // Keeps DuckDB to one core, to match the single-threaded scans it is compared with.
    duck.exec("SET threads=1");
    const std::string parquet = (work / ("arrow-output-x" + std::to_string(repeats) + ".parquet")).string();
    // The Parquet file is written from our own stream, so both sides of the comparison hold the
    // same rows. It is kept for later runs with the same repeat count.
    if (!fs::exists(parquet)) {
      ArrowArrayStream stream{};
      duck.register_stream(searcher, {"title", "body"}, "ours_for_copy", &stream);
      duck.exec("COPY (SELECT * FROM ours_for_copy) TO '" + parquet + "' (FORMAT parquet, COMPRESSION lz4)");
      // Released only after COPY has drained the stream; the view must not be queried after this
      // point.
      stream.release(&stream);
    }
    const Scan duck_parquet = bench::best_of(
        passes, [&] { return duck.to_arrow_text("SELECT title, body FROM read_parquet('" + parquet + "')"); });
    report("DuckDB read_parquet (lz4) into Arrow", duck_parquet);
    std::printf("  stored title + body / DuckDB Parquet time: %.2fx\n", stored.seconds / duck_parquet.seconds);

    // Summing the lengths makes DuckDB fetch both text columns but return a single row, so result
    // transfer adds next to nothing to the time.
    const std::string sum = "SELECT sum(strlen(title) + strlen(body)) FROM ";
    // Each pass registers its own stream, since a scan uses it up, and the clock starts after
    // that, so creating the reader is not timed.
    const Scan over_stream = bench::best_of(passes, [&] {
      ArrowArrayStream stream{};
      duck.register_stream(searcher, {"title", "body"}, "ours", &stream);
      Scan s;
      const auto t0 = Clock::now();
      duck.exec(sum + "ours");
      s.seconds = seconds_since(t0);
      // The query itself returns one row; the count of scanned documents is used instead so that
      // the printed rate is per source row.
      s.rows = stored.rows;
      stream.release(&stream);
      return s;
    });
    const Scan over_parquet = bench::best_of(passes, [&] {
      Scan s;
      const auto t0 = Clock::now();
      duck.exec(sum + "read_parquet('" + parquet + "')");
      s.seconds = seconds_since(t0);
      // The same row count as in the stream run, which keeps the two rates comparable.
      s.rows = stored.rows;
      return s;
    });
    report("DuckDB sum(strlen) over our stream", over_stream);
    report("DuckDB sum(strlen) over read_parquet", over_parquet);
    std::printf("  stream / parquet time: %.2fx\n", over_stream.seconds / over_parquet.seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
