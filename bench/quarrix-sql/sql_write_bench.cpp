// SQL writes into indexes through the database extension, on the reference corpus:
//   quarrix_sql_write_bench <corpus.jsonl> <work folder> [runs=3]
// One run prints a table:
// - COPY of the corpus (a DuckDB table) into a new index with text_fields 'title,body', beside DuckDB's COPY
//   of the same table to a zstd Parquet file: documents per second and the ratio (best of the runs);
// - INSERT of 1,000 rows into an attached local index (no text fields): ms per statement, commit included;
// - INSERT of 1,000 rows into attached s3:// indexes in s3rver (merge with the stored bundle) against the
//   stored bundle's size;
// - COPY with merge_sources of 8 indexes (an eighth of the corpus each): source MB per second;
// - peak memory of a COPY into an index from the Parquet file, each in a fresh process (this program run
//   again, DuckDB threads 1), beside a process that only reads every column of the same rows.
// A part that the database cannot run yet says so and is left out.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/quarrix-sql/sql_bench_support.hpp"
#include "platform/testing/node_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarrix::bench;
using namespace quarrix::bench::sql;

constexpr const char* kKeyId = "SQLBENCHKEY";
constexpr const char* kSecret = "sqlbench/secret";
constexpr const char* kBucket = "bench";

double time_statement(DuckSession& db, const std::string& sql) {
  const auto t0 = Clock::now();
  db.exec(sql);
  return seconds_since(t0);
}

std::uint64_t scalar(DuckSession& db, const std::string& sql) {
  duckdb_result result;
  if (duckdb_query(db.connection(), sql.c_str(), &result) != DuckDBSuccess) {
    const std::string error = duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    throw std::runtime_error(sql + ": " + error);
  }
  const std::uint64_t v = duckdb_value_uint64(&result, 0, 0);
  duckdb_destroy_result(&result);
  return v;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// --- COPY into an index against COPY to Parquet ------------------------------------------------------
void copy_figures(DuckSession& db, const fs::path& work, std::size_t docs, std::size_t text_bytes, int runs) {
  const fs::path target = work / "sql-copy-index";
  const fs::path parquet = work / "sql-copy.parquet";
  double best_index = 1e300, best_parquet = 1e300;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(target);
    best_index = std::min(best_index, time_statement(db, "COPY corpus TO " + sql_text(target.string()) +
                                                             " (FORMAT quarrix, text_fields 'title,body')"));
    fs::remove(parquet);
    best_parquet = std::min(best_parquet, time_statement(db, "COPY corpus TO " + sql_text(parquet.string()) +
                                                                 " (FORMAT parquet, COMPRESSION zstd)"));
  }
  const std::uint64_t rows = scalar(db, "SELECT count(*) FROM read_quarrix(" + sql_text(target.string()) + ")");
  const double rate = static_cast<double>(docs) / best_index;
  std::printf("| COPY into an index (text_fields 'title,body') | %.0f docs/s, %.1f MB/s of text (%.2f s; %.1f MB "
              "index, %llu rows read back) | >= 16,000 docs/s %s |\n",
              rate, mb(text_bytes) / best_index, best_index, mb(folder_bytes(target)),
              static_cast<unsigned long long>(rows), rate >= 16000 ? "met" : "MISSED");
  std::printf("| DuckDB COPY to zstd Parquet | %.0f docs/s (%.2f s; %.1f MB); index / Parquet time %.1fx | |\n",
              static_cast<double>(docs) / best_parquet, best_parquet, mb(fs::file_size(parquet)),
              best_index / best_parquet);
  fs::remove(parquet);
}

// --- INSERT into an attached local index ----------------------------------------------------------------
void insert_local_figures(DuckSession& db, const CorpusRows& corpus, const fs::path& work, int statements) {
  const fs::path folder = work / "sql-insert-index";
  write_index(folder, corpus, 0, 1000, 1, {});
  db.exec("ATTACH " + sql_text(folder.string()) + " AS ins (TYPE quarrix)");
  std::vector<double> ms;
  try {
    for (int i = 0; i < statements; ++i) {
      ms.push_back(time_statement(db, "INSERT INTO ins.main.ins SELECT id, title, body, size FROM batch1000") * 1e3);
    }
    const std::uint64_t rows = scalar(db, "SELECT count(*) FROM ins.main.ins");
    const Latency l = latency(ms);
    std::printf("| INSERT of 1,000 rows into an attached local index (%d statements) | p50 %.1f ms, max %.1f ms, "
                "mean %.1f ms (%llu rows after) | <= 50 ms %s |\n",
                statements, l.p50, *std::max_element(ms.begin(), ms.end()), l.mean,
                static_cast<unsigned long long>(rows), l.p50 <= 50 ? "met" : "MISSED");
  } catch (...) {
    db.exec("DETACH ins");
    throw;
  }
  db.exec("DETACH ins");
  // The same through the hot writer's entry points alone: open the index, write, commit, free.
  std::vector<double> direct;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    append_index(folder, corpus, 5000, 6000, {});
    direct.push_back(seconds_since(t0) * 1e3);
  }
  const Latency d = latency(direct);
  std::printf("| the same 1,000 rows through the hot writer's entry points (open, write, commit, free; 5 times) | "
              "p50 %.1f ms, max %.1f ms | |\n",
              d.p50, *std::max_element(direct.begin(), direct.end()));
  fs::remove_all(folder);
}

// --- INSERT into s3:// through the merge with the stored bundle -------------------------------------------
void insert_s3_figures(DuckSession& db, const CorpusRows& corpus, const fs::path& work) {
  const fs::path data = work / "sql-s3rver";
  fs::remove_all(data);
  fs::create_directories(data);
  plat::testing::NodePeer peer;
  peer.start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", data.string(), "--keys",
                        std::string(kKeyId) + ":" + kSecret, "--buckets", kBucket});
  if (peer.port() <= 0) throw std::runtime_error("s3rver did not start");
  const std::string endpoint = "127.0.0.1:" + std::to_string(peer.port());
  db.exec("CREATE OR REPLACE SECRET sql_bench_s3 (TYPE s3, KEY_ID " + sql_text(kKeyId) + ", SECRET " +
          sql_text(kSecret) + ", REGION 'us-east-1', ENDPOINT " + sql_text(endpoint) +
          ", URL_STYLE 'path', USE_SSL false, SCOPE 's3://" + kBucket + "')");
  const QuarrixS3Options options = {kKeyId, kSecret, nullptr, "us-east-1", endpoint.c_str(), "path", 0};
  // The stored object's bytes, as s3rver keeps them on disk.
  const auto stored_bytes = [&](const std::string& key) -> std::uint64_t {
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.rfind(key, 0) == 0 && name.find("metadata") == std::string::npos) {
        return entry.file_size();
      }
    }
    return 0;
  };
  for (const std::size_t stored : {std::size_t{1000}, std::size_t{8000}, corpus.docs()}) {
    const std::string key = "stored-" + std::to_string(stored) + ".bundle";
    const std::string url = std::string("s3://") + kBucket + "/" + key;
    upload_index(url, options, corpus, 0, stored, {});
    const std::uint64_t before = stored_bytes(key);
    db.exec("ATTACH " + sql_text(url) + " AS s3idx (TYPE quarrix)");
    try {
      const double s = time_statement(db, "INSERT INTO s3idx.main.s3idx SELECT id, title, body, size FROM batch1000");
      db.exec("SELECT quarrix_cache_drop(" + sql_text(url) + ")");
      const std::uint64_t rows = scalar(db, "SELECT count(*) FROM read_quarrix(" + sql_text(url) + ")");
      std::printf("| INSERT of 1,000 rows into s3:// holding %zu rows (%.1f MB stored) | %.0f ms (%.1f MB/s of "
                  "stored index; %.1f MB after, %llu rows read back) | |\n",
                  stored, mb(before), s * 1e3, mb(before) / s, mb(stored_bytes(key)),
                  static_cast<unsigned long long>(rows));
    } catch (...) {
      db.exec("DETACH s3idx");
      throw;
    }
    db.exec("DETACH s3idx");
  }
}

// --- COPY with merge_sources of 8 indexes ----------------------------------------------------------------
void merge_figures(DuckSession& db, const CorpusRows& corpus, const fs::path& work, int runs) {
  std::vector<fs::path> shards;
  std::uint64_t source_bytes = 0;
  std::string list;
  for (int i = 0; i < 8; ++i) {
    shards.push_back(work / ("sql-merge-shard-" + std::to_string(i)));
    const fs::path done = shards.back().string() + ".done";
    if (!fs::exists(done)) {
      write_index(shards.back(), corpus, corpus.docs() * i / 8, corpus.docs() * (i + 1) / 8, 1, {"title", "body"});
      std::ofstream(done) << "\n";
    }
    source_bytes += folder_bytes(shards.back());
    list += (list.empty() ? "" : ", ") + sql_text(shards.back().string());
  }
  const fs::path target = work / "sql-merged-index";
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(target);
    best = std::min(best, time_statement(db, "COPY (SELECT 1 AS x) TO " + sql_text(target.string()) +
                                                 " (FORMAT quarrix, merge_sources (" + list + "))"));
  }
  const std::uint64_t rows = scalar(db, "SELECT count(*) FROM read_quarrix(" + sql_text(target.string()) + ")");
  std::printf("| COPY with merge_sources of 8 indexes (%.1f MB) | %.1f MB/s (%.2f s; %.1f MB merged, %llu rows) | |\n",
              mb(source_bytes), mb(source_bytes) / best, best, mb(folder_bytes(target)),
              static_cast<unsigned long long>(rows));
  fs::remove_all(target);
}

// --- peak memory, each measurement in a fresh process ------------------------------------------------------
// A fresh process of this program; its peak resident set (VmHWM, which starts anew at exec, unlike the
// rusage maximum that a child inherits from its parent) comes back on its standard output.
long child_peak_kb(const std::vector<std::string>& args) {
  std::string command = "exec";
  for (const auto& a : args) command += " " + sql_text(a);  // single quotes, as the shell reads them
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("popen");
  long peak = -1;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::sscanf(line, "VmHWM %ld", &peak) == 1) continue;
  }
  if (::pclose(out) != 0 || peak < 0) throw std::runtime_error("the measuring process failed: " + command);
  return peak;
}

long own_peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int child_main(const std::string& mode, const std::string& parquet, const std::string& target,
               const std::string& arena) {
  DuckSession db;
  db.exec("SET threads = 1");
  if (mode == "--child-read") {
    // Every column read and streamed through, nothing kept.
    db.exec("SELECT count(id), sum(length(title)), sum(length(body)), sum(size) FROM read_parquet(" +
            sql_text(parquet) + ")");
    std::printf("VmHWM %ld\n", own_peak_kb());
    return 0;
  }
  fs::remove_all(target);
  db.exec("COPY (SELECT * FROM read_parquet(" + sql_text(parquet) + ")) TO " + sql_text(target) +
          " (FORMAT quarrix, text_fields 'title,body'" + (arena.empty() ? "" : ", arena_bytes " + arena) + ")");
  std::printf("VmHWM %ld\n", own_peak_kb());
  fs::remove_all(target);
  return 0;
}

void memory_figures(const Reference& ref, const fs::path& work) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const long read_kb = child_peak_kb({self, "--child-read", ref.parquet.string(), "-", "-"});
  for (const std::uint64_t arena : {std::uint64_t{15000000}, std::uint64_t{50000000}, std::uint64_t{200000000}}) {
    const long copy_kb = child_peak_kb(
        {self, "--child-copy", ref.parquet.string(), (work / "sql-memory-index").string(), std::to_string(arena)});
    const double over = static_cast<double>(copy_kb - read_kb) / 1e3;
    std::printf("| peak memory of COPY into an index, arena_bytes %llu (threads 1) | %.0f MB peak RSS; %.0f MB above "
                "a process that only reads every column of the same rows (%.0f MB) | within arena_bytes %s |\n",
                static_cast<unsigned long long>(arena), copy_kb / 1e3, over, read_kb / 1e3,
                over * 1e6 <= static_cast<double>(arena) ? "met" : "MISSED");
  }
}

template <class F>
void part(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::printf("| %s | not measured: %s | |\n", what, e.what());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc == 5 && std::string(argv[1]).rfind("--child-", 0) == 0) return child_main(argv[1], argv[2], argv[3], argv[4]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <work folder> [runs=3]\n", argv[0]);
    return 2;
  }
  const std::string corpus_path = argv[1];
  const fs::path work = argv[2];
  const int runs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
  const CorpusRows corpus = load_corpus_rows(corpus_path);
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < corpus.docs(); ++i) text_bytes += corpus.title[i].size() + corpus.body[i].size();
  const Reference ref = prepare_reference(work, corpus_path, corpus);

  DuckSession db;
  db.exec("CREATE TABLE corpus AS SELECT * FROM read_parquet(" + sql_text(ref.parquet.string()) + ")");
  db.exec("CREATE TABLE batch1000 AS SELECT * FROM corpus ORDER BY id LIMIT 1000 OFFSET 5000");

  std::printf("quarrix_sql_write_bench: %zu documents, %.1f MB of title + body, best of %d runs\n\n", corpus.docs(),
              mb(text_bytes), runs);
  std::printf("| measure | figure | target |\n|---|---|---|\n");
  part("COPY into an index", [&] { copy_figures(db, work, corpus.docs(), text_bytes, runs); });
  part("INSERT into a local index", [&] { insert_local_figures(db, corpus, work, 20); });
  part("INSERT into s3://", [&] { insert_s3_figures(db, corpus, work); });
  part("COPY with merge_sources", [&] { merge_figures(db, corpus, work, runs); });
  part("peak memory", [&] { memory_figures(ref, work); });
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_sql_write_bench: %s\n", e.what());
  return 1;
}
