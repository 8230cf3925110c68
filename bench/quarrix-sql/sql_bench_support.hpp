#pragma once
// What the SQL benchmarks share: the reference index and Parquet file in the work folder, timing and
// the statistics of latency samples.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/duck_session.hpp"
#include "bench/quarrix-sql/corpus_rows.hpp"

namespace quarrix::bench::sql {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The text as an SQL string literal.
inline std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

struct Latency {
  double p50 = 0, p99 = 0, mean = 0;
};

// Percentiles of samples (any unit), nearest rank.
inline Latency latency(std::vector<double> v) {
  Latency out;
  if (v.empty()) return out;
  std::sort(v.begin(), v.end());
  for (double x : v) out.mean += x;
  out.mean /= static_cast<double>(v.size());
  out.p50 = v[(v.size() - 1) / 2];
  out.p99 = v[std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1)];
  return out;
}

// Runs a statement through the materialising C API and returns its row count; throws on failure.
std::uint64_t run_query(DuckSession& db, const std::string& sql);

// The files every SQL benchmark reads, made once in the work folder (kept for later runs):
// - `index`: the reference index, text fields title and body, written in 8 commits (8 segments);
// - `parquet`: the same rows (same order) as one Parquet file with zstd compression, written by DuckDB.
struct Reference {
  std::filesystem::path index;
  std::filesystem::path parquet;
};
Reference prepare_reference(const std::filesystem::path& work, const std::string& corpus_jsonl,
                            const CorpusRows& corpus);

}  // namespace quarrix::bench::sql
