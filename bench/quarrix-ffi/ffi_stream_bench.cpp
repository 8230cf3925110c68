// The entry points on the reference corpus, one index of several segments on disk:
//   ffi_stream_bench <corpus.jsonl> <queries.txt> <work-dir> [passes=3]
// - full scans through quarrix_scan_stream (exported and imported again over the C stream) beside the
//   batch reader alone: fast `size`, fast `id`, stored `title` + `body`;
// - the stored scan as one stream and as one per-segment stream per segment on as many threads;
// - count-only latency of quarrix_count_matches and of a count-only scan stream, common and rare
//   terms of the query file (body equality: the term's own posting list);
// - a cached quarrix_segment_count;
// - top-10 search streams over every query.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/batch_reader_scan.hpp"
#include "bench/common/fts_bench_index.hpp"
#include "bench/common/reader_bench_build.hpp"
#include "bench/common/reader_bench_index.hpp"
#include "platform/arrow/c_stream.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace {

using namespace quarrix;
using quarrix::client::QuarrixBatchReader;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Scan;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Builds a JSON array of names: title and body become ["title","body"]. Names are not escaped, so
// they must hold no quotes or backslashes.
std::string projection_json(const std::vector<std::string>& columns) {
  std::string out = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? ",\"" : "\"") + columns[i] + "\"";
  return out + "]";
}

// Reads a stream to its end and adds up the rows. The batches' values are not looked at, so the
// time is that of producing, exporting and importing them.
std::uint64_t drain(ArrowArrayStream* stream) {
  auto reader = plat::arrow::CStreamReader::open(stream);
  check(reader.has_value(), "stream open");
  std::uint64_t rows = 0;
  for (;;) {
    auto batch = reader->next();
    check(batch.has_value(), batch ? "" : batch.error().chain());
    // A successful result holding a null batch marks the end; a failed one has already thrown on
    // the line above.
    if (*batch == nullptr) break;
    rows += static_cast<std::uint64_t>((*batch)->num_rows());
  }
  return rows;
}

// The clock starts before the call and stops after the last batch, so opening the stream is part
// of the figure.
Scan stream_scan(const std::string& path, const std::vector<std::string>& columns) {
  Scan s;
  const auto t0 = Clock::now();
  ArrowArrayStream stream{};
  const std::string projection = projection_json(columns);
  check(quarrix_scan_stream_no_options(path.c_str(), R"({"filters":[]})", projection.c_str(), &stream) == 0,
        "scan stream");
  s.rows = drain(&stream);
  s.seconds = seconds_since(t0);
  return s;
}

// Runs one thread per segment ordinal, from 0 to segments - 1, and measures wall time from before
// the first thread starts until the last is joined.
Scan segment_streams(const std::string& path, const std::vector<std::string>& columns, std::uint32_t segments) {
  Scan s;
  const std::string projection = projection_json(columns);
  // One slot per thread, sized before any starts, so the threads write without a lock and the sum
  // is taken only after the joins.
  std::vector<std::uint64_t> rows(segments);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (std::uint32_t ord = 0; ord < segments; ++ord) {
    // ord is copied because the loop changes it while threads run. The rest is captured by
    // reference and outlives them, since they are joined in this function.
    threads.emplace_back([&, ord] {
      ArrowArrayStream stream{};
      check(quarrix_segment_scan_stream_no_options(path.c_str(), ord, R"({"filters":[]})", projection.c_str(),
                                                   &stream) == 0,
            "segment stream");
      rows[ord] = drain(&stream);
    });
  }
  for (auto& t : threads) t.join();
  s.seconds = seconds_since(t0);
  for (auto r : rows) s.rows += r;
  return s;
}

// Puts a backslash before quotes and backslashes, so say"hi" becomes say\"hi\" inside a JSON
// string. Other characters pass unchanged.
std::string escape(const std::string& term) {
  std::string out;
  for (char c : term) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <queries.txt> <work-dir> [passes=3]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 4 ? std::atoi(argv[4]) : 3;
  const fs::path folder = fs::path(argv[3]) / "ffi-bench-index";
  // An index already in the work folder is reused without comparing it with the corpus; after
  // changing the corpus, remove the folder to get a new one.
  if (!fs::exists(folder / "meta.json")) bench::build_reader_bench_index(argv[1], folder);
  const std::string path = folder.string();

  Index index = bench::open_committed_index(folder);
  auto index_reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  check(index_reader.has_value(), "index reader");
  const Searcher searcher = index_reader->searcher();
  // Also the bound for the ordinals that segment_streams opens.
  const auto segments = static_cast<std::uint32_t>(quarrix_segment_count_no_options(path.c_str()));
  std::printf("index: %u segments, %u documents\n", segments, static_cast<unsigned>(searcher.total_num_docs()));

  const std::vector<std::vector<std::string>> column_sets = {{"size"}, {"id"}, {"title", "body"}};
  for (const auto& columns : column_sets) {
    // The reader alone is the baseline for the same columns, so the percentage printed below is
    // what the stream adds: 100 ms against 105 ms prints +5.0 %.
    const Scan alone = bench::best_of(passes, [&] { return bench::scan_all_documents(searcher, columns); });
    const Scan streamed = bench::best_of(passes, [&] { return stream_scan(path, columns); });
    std::printf("full scan %-12s reader %8.1f ms   stream %8.1f ms   (%+.1f %%, %llu rows)\n",
                projection_json(columns).c_str(), alone.seconds * 1e3, streamed.seconds * 1e3,
                (streamed.seconds / alone.seconds - 1) * 100, static_cast<unsigned long long>(streamed.rows));
  }
  const Scan one = bench::best_of(passes, [&] { return stream_scan(path, {"title", "body"}); });
  const Scan per_segment = bench::best_of(passes, [&] { return segment_streams(path, {"title", "body"}, segments); });
  // The ratio is above 1 when the segment streams win: 120 ms against 40 ms prints 3.00x.
  std::printf("stored scan: one stream %.1f ms, %u segment streams %.1f ms (%.2fx)\n", one.seconds * 1e3, segments,
              per_segment.seconds * 1e3, one.seconds / per_segment.seconds);

  std::vector<std::pair<std::string, std::string>> queries;  // (kind, text)
  std::ifstream qin(argv[2]);
  for (std::string line; std::getline(qin, line);) {
    // The kind stands before the first tab and the rest is the text, spaces included. Lines
    // without a tab are skipped.
    const auto tab = line.find('\t');
    if (tab != std::string::npos) queries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  for (const std::string kind : {"common", "rare"}) {
    double count_total = 0, stream_total = 0;
    int n = 0;
    for (const auto& [k, text] : queries) {
      // Multi-word queries are left out, because the request below looks up one term.
      if (k != kind || text.find(' ') != std::string::npos) continue;
      const std::string request = R"({"filters":[{"field":"body","type":"equal","value":")" + escape(text) + "\"}]}";
      const std::string count_request =
          R"({"count_only":true,"filters":[{"field":"body","type":"equal","value":")" + escape(text) + "\"}]}";
      // Runs once outside the timing so the first measured pass doesn't pay for a cold start; a
      // negative result counts as failure.
      check(quarrix_count_matches(path.c_str(), request.c_str()) >= 0, "count");  // warm
      for (int p = 0; p < passes; ++p) {
        auto t0 = Clock::now();
        const auto count = quarrix_count_matches(path.c_str(), request.c_str());
        count_total += seconds_since(t0);
        t0 = Clock::now();
        ArrowArrayStream stream{};
        // A count-only request projects no columns, hence the null projection. Its batches still
        // carry a row count, which drain adds up.
        check(quarrix_scan_stream_no_options(path.c_str(), count_request.c_str(), nullptr, &stream) == 0, "count stream");
        const auto rows = drain(&stream);
        stream_total += seconds_since(t0);
        // Both ways must agree on each run. The comparison comes after both intervals are closed,
        // so it costs neither.
        check(static_cast<std::int64_t>(rows) == count, "count-only stream disagrees with the count");
        // Counts runs, not queries: 10 queries over 3 passes make 30, the divisor of both means.
        ++n;
      }
    }
    if (n > 0) {
      std::printf("count %-6s quarrix_count_matches mean %7.1f us   count-only stream mean %7.1f us   (%d runs)\n",
                  kind.c_str(), count_total / n * 1e6, stream_total / n * 1e6, n);
    }
  }
  {
    // One call is too short to time by itself, so the clock is read only around the whole loop.
    // Checking the sum uses each result: 4 segments must give 400000.
    constexpr int kCalls = 100000;
    const auto t0 = Clock::now();
    std::int64_t sum = 0;
    for (int i = 0; i < kCalls; ++i) sum += quarrix_segment_count_no_options(path.c_str());
    check(sum == static_cast<std::int64_t>(segments) * kCalls, "segment count");
    std::printf("cached quarrix_segment_count mean %.2f us\n", seconds_since(t0) / kCalls * 1e6);
  }
  {
    double total = 0;
    int n = 0;
    // There is no warm-up here, so the first pass is part of the mean.
    for (int p = 0; p < passes; ++p) {
      for (const auto& q : queries) {
        const auto t0 = Clock::now();
        ArrowArrayStream stream{};
        // A query the engine refuses is skipped and enters neither the total nor n, so the mean
        // covers answered queries only.
        if (quarrix_search_stream_no_options(path.c_str(), q.second.c_str(), R"(["id","_score"])", 10, &stream) != 0) {
          continue;
        }
        drain(&stream);
        total += seconds_since(t0);
        ++n;
      }
    }
    // The max avoids dividing by zero when no query was answered; the mean then prints as 0.0.
    std::printf("search top-10 stream mean %.1f us over %d runs\n", total / std::max(n, 1) * 1e6, n);
  }
  return 0;
}
