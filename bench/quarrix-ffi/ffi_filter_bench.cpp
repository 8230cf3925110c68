// Filtered scans through quarrix_scan_stream on the reference corpus (the index of ffi_stream_bench:
// four segments, id raw + fast, size u64 fast, title/body text stored), beside the same WHERE run by
// DuckDB (threads=1) over a Parquet file that DuckDB writes once from our own stream:
//   ffi_filter_bench <corpus.jsonl> <queries.txt> <work-dir> [runs=20] [columns=id,size]
// Requests at about one row, 0.1 %, 1 %, 10 % and 100 % of the documents (`id` equal, `size` ranges
// from the data's quantiles) and a rare and a common `like_term` on `body`; every figure is the mean
// end-to-end time of one request (call, cache lookup, C export and import of every batch) after a
// warm-up, projecting `id` and `size` (or the given comma-separated columns, for DuckDB as well).
#include <duckdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/duck_session.hpp"
#include "bench/common/reader_bench_build.hpp"
#include "bench/common/reader_bench_index.hpp"
#include "platform/arrow/c_stream.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace {

using namespace quarrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Rows of a stream; with `sizes`, also collects the u64 column 0 of every batch.
std::uint64_t drain(ArrowArrayStream* stream, std::vector<std::uint64_t>* sizes = nullptr) {
  auto reader = plat::arrow::CStreamReader::open(stream);
  check(reader.has_value(), "stream open");
  std::uint64_t rows = 0;
  for (;;) {
    auto batch = reader->next();
    check(batch.has_value(), batch ? "" : batch.error().chain());
    if (*batch == nullptr) break;
    rows += static_cast<std::uint64_t>((*batch)->num_rows());
    if (sizes != nullptr) {
      const auto& column = (*batch)->column(0);
      for (std::int64_t i = 0; i < column.length(); ++i) sizes->push_back(column.value<std::uint64_t>(i));
    }
  }
  return rows;
}

std::uint64_t scan(const std::string& path, const std::string& request, const char* projection,
                   std::vector<std::uint64_t>* sizes = nullptr) {
  ArrowArrayStream stream{};
  check(quarrix_scan_stream_no_options(path.c_str(), request.c_str(), projection, &stream) == 0,
        "scan stream " + request);
  return drain(&stream, sizes);
}

// Mean seconds of `runs` calls of f after one warm-up call; `rows` gets the warm-up's row count.
template <class F>
double mean_time(int runs, std::uint64_t& rows, F f) {
  rows = f();
  const auto t0 = Clock::now();
  for (int r = 0; r < runs; ++r) check(f() == rows, "row count changed between runs");
  return seconds_since(t0) / runs;
}

struct Case {
  std::string name;
  std::string request;  // filter request of the stream
  std::string where;    // the same predicate in SQL
};

std::string size_range(std::uint64_t lo, std::uint64_t hi) {
  return R"({"filters":[{"field":"size","type":"greater_than_or_equal","value":)" + std::to_string(lo) +
         R"(},{"field":"size","type":"less_than_or_equal","value":)" + std::to_string(hi) + "}]}";
}

std::string like_term(const std::string& term) {
  return R"({"filters":[{"field":"body","type":"like_term","value":")" + term + "\"}]}";
}

// Plain words only, so they need no escaping in JSON or SQL.
bool plain_word(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <queries.txt> <work-dir> [runs=20] [columns=id,size]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 4 ? std::atoi(argv[4]) : 20;
  const fs::path work(argv[3]);
  const fs::path folder = work / "ffi-bench-index";
  if (!fs::exists(folder / "meta.json")) bench::build_reader_bench_index(argv[1], folder);
  const std::string path = folder.string();
  const std::string columns = argc > 5 ? argv[5] : "id,size";
  std::string projection_text = "[\"";
  for (char c : columns) projection_text += c == ',' ? std::string("\",\"") : std::string(1, c);
  projection_text += "\"]";
  const char* projection = projection_text.c_str();

  // Quantiles of `size`, and one `id` of the data.
  std::vector<std::uint64_t> sizes;
  const std::uint64_t total = scan(path, R"({"filters":[]})", R"(["size"])", &sizes);
  std::sort(sizes.begin(), sizes.end());
  const auto at = [&](double q) { return sizes[std::min<std::size_t>(sizes.size() - 1, q * sizes.size())]; };
  std::string one_id;
  {
    std::ifstream in(argv[1]);
    std::string line;
    for (std::size_t k = 0; std::getline(in, line) && k < total / 2; ++k) {
    }
    one_id = std::to_string(nlohmann::json::parse(line).value("id", std::uint64_t{0}));
  }
  std::string rare, common;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string kind = line.substr(0, tab), text = line.substr(tab + 1);
      if (!plain_word(text)) continue;
      if (kind == "rare" && rare.empty()) rare = text;
      if (kind == "common" && common.empty()) common = text;
    }
  }
  check(!rare.empty() && !common.empty(), "no rare or common single-word query");

  const std::vector<Case> cases = {
      {"id equal (1 row)", R"({"filters":[{"field":"id","type":"equal","value":")" + one_id + "\"}]}",
       "id = '" + one_id + "'"},
      {"size range 0.1 %", size_range(at(0.5), at(0.501)), ""},
      {"size range 1 %", size_range(at(0.5), at(0.51)), ""},
      {"size range 10 %", size_range(at(0.45), at(0.55)), ""},
      {"size range 100 %", size_range(at(0), at(1)), ""},
      {"like_term rare '" + rare + "'", like_term(rare), "body LIKE '%" + rare + "%'"},
      {"like_term common '" + common + "'", like_term(common), "body LIKE '%" + common + "%'"},
  };

  bench::DuckSession duck;
  duck.exec("SET threads=1");
  const std::string parquet = (work / "ffi-filter-bench.parquet").string();
  if (!fs::exists(parquet)) {
    ArrowArrayStream stream{};
    check(quarrix_scan_stream_no_options(path.c_str(), R"({"filters":[]})", R"(["id","size","title","body"])",
                                         &stream) == 0,
          "stream for Parquet");
    check(duckdb_arrow_scan(duck.connection(), "ours", reinterpret_cast<duckdb_arrow_stream>(&stream)) == DuckDBSuccess,
          "arrow scan");
    duck.exec("COPY (SELECT * FROM ours) TO '" + parquet + "' (FORMAT parquet, COMPRESSION lz4)");
    stream.release(&stream);
  }

  std::uint64_t all_rows = 0;
  const double unfiltered = mean_time(runs, all_rows, [&] { return scan(path, R"({"filters":[]})", projection); });
  std::printf("%u documents; unfiltered stream of %s: %.3f ms\n", static_cast<unsigned>(total), columns.c_str(),
              unfiltered * 1e3);
  std::printf("%-30s %10s %12s %10s %10s %12s\n", "request", "rows", "stream ms", "% unfilt.", "SQL rows",
              "DuckDB ms");
  for (const Case& c : cases) {
    std::string where = c.where;
    if (where.empty()) {  // the size range, read back from the request
      const auto j = nlohmann::json::parse(c.request);
      where = "size >= " + std::to_string(j["filters"][0]["value"].get<std::uint64_t>()) +
              " AND size <= " + std::to_string(j["filters"][1]["value"].get<std::uint64_t>());
    }
    std::uint64_t rows = 0, sql_rows = 0;
    const double ours = mean_time(runs, rows, [&] { return scan(path, c.request, projection); });
    const double theirs = mean_time(runs, sql_rows, [&] {
      return duck.to_arrow("SELECT " + columns + " FROM read_parquet('" + parquet + "') WHERE " + where);
    });
    std::printf("%-30s %10llu %12.3f %9.2f%% %10llu %12.3f\n", c.name.c_str(), static_cast<unsigned long long>(rows),
                ours * 1e3, ours / unfiltered * 100, static_cast<unsigned long long>(sql_rows), theirs * 1e3);
  }
  return 0;
}
