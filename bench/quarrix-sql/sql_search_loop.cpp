// quarrix_search statements alone, in a loop, for profiling the statement's own cost:
//   quarrix_sql_search_loop <corpus.jsonl> <queries.txt> <work folder> [rounds=20]
// Uses (or builds once) the reference index of the read benchmark, then runs every query of the file
// `rounds` times as `SELECT id, title, _score FROM quarrix_search(index, query, 10)` with DuckDB
// threads=1 and prints the p50/p99 of the statements. Run it under `perf record -g` to see where a
// statement's time goes beyond the search itself.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/query_file.hpp"
#include "bench/quarrix-sql/sql_bench_support.hpp"

namespace {

using namespace quarrix::bench;
using namespace quarrix::bench::sql;

std::string query_text(const QueryLine& line) {
  std::string text;
  for (std::size_t i = 0; i < line.terms.size(); ++i) {
    if (i > 0) text += ' ';
    text += (line.cat == "and2" ? "+" : "") + line.terms[i];
  }
  return line.cat == "phrase" ? "\"" + text + "\"" : text;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <queries.txt> <work folder> [rounds=20]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 4 ? std::max(1, std::stoi(argv[4])) : 20;
  const Reference ref = [&] {
    const CorpusRows corpus = load_corpus_rows(argv[1]);
    return prepare_reference(argv[3], argv[1], corpus);
  }();
  std::vector<std::string> statements;
  for (const QueryLine& line : load_query_file(argv[2])) {
    statements.push_back("SELECT id, title, _score FROM quarrix_search(" + sql_text(ref.index.string()) + ", " +
                         sql_text(query_text(line)) + ", 10)");
  }
  DuckSession db;
  db.exec("SET threads = 1");
  for (const auto& sql : statements) run_query(db, sql);  // warm-up: the index opened, terms read once
  std::vector<double> samples;
  samples.reserve(statements.size() * static_cast<std::size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    for (const auto& sql : statements) {
      const auto t0 = Clock::now();
      run_query(db, sql);
      samples.push_back(seconds_since(t0) * 1e6);
    }
  }
  const Latency l = latency(std::move(samples));
  std::printf("quarrix_search statements: %zu queries x %d rounds: p50 %.0f µs, p99 %.0f µs, mean %.0f µs\n",
              statements.size(), rounds, l.p50, l.p99, l.mean);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_sql_search_loop: %s\n", e.what());
  return 1;
}
