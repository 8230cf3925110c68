// SQL reads of the reference corpus through the database extension, beside the index client called
// directly and DuckDB over the same rows in Parquet:
//   quarrix_sql_read_bench <corpus.jsonl> <queries.txt> <work folder> [runs=5] [threads=1] [search|scan]
// Builds (once, untimed) the reference index (id raw, title/body text, size u64; 8 segments) and the
// zstd Parquet file of the same rows. Then, in one run, prints a table:
// - quarrix_search top 10 per query category: p50/p99 of the whole statement (parse, bind, search, result
//   materialised), beside quarrix_search_stream called in-process (stream drained) and beside a
//   `contains` scan of the Parquet file that keeps 10 matches of the same words;
// - read_quarrix against read_parquet, rows per second read into Arrow arrays (best of the runs): all
//   columns, `id, size`; count(*) latency; `size > p99` against the full scan of the same columns.
// Every statement runs with DuckDB's `threads` setting given.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/query_file.hpp"
#include "bench/quarrix-sql/sql_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarrix::bench;
using namespace quarrix::bench::sql;

struct Query {
  std::string cat;
  std::vector<std::string> terms;
  std::string text;  // the query language: "+a +b" (and2), "a b" (or), "\"a b\"" (phrase), "a"
};

std::vector<Query> load_queries(const std::string& path) {
  std::vector<Query> out;
  for (const QueryLine& line : load_query_file(path)) {
    Query q{line.cat, line.terms, {}};
    for (std::size_t i = 0; i < line.terms.size(); ++i) {
      if (i > 0) q.text += ' ';
      q.text += (q.cat == "and2" ? "+" : "") + line.terms[i];
    }
    if (q.cat == "phrase") q.text = "\"" + q.text + "\"";
    out.push_back(std::move(q));
  }
  return out;
}

// The WHERE clause that a user without an index writes for the same words: each word (or the phrase)
// in the title or the body; and2 needs both words, or2/or3 any.
std::string contains_predicate(const Query& q) {
  const auto one = [](const std::string& words) {
    return "(contains(title, " + sql_text(words) + ") OR contains(body, " + sql_text(words) + "))";
  };
  if (q.cat == "phrase") {
    std::string phrase;
    for (const auto& t : q.terms) phrase += (phrase.empty() ? "" : " ") + t;
    return one(phrase);
  }
  std::string out;
  for (const auto& t : q.terms) out += (out.empty() ? "" : (q.cat == "and2" ? " AND " : " OR ")) + one(t);
  return out;
}

// quarrix_search_stream in-process: the call and the drained stream; returns the rows.
std::uint64_t client_search(const std::string& index, const std::string& query) {
  ArrowArrayStream stream{};
  if (quarrix_search_stream_no_options(index.c_str(), query.c_str(), R"(["id","title","_score"])", 10, &stream) != 0) {
    const char* e = quarrix_last_error();
    throw std::runtime_error("quarrix_search_stream: " + std::string(e != nullptr ? e : "unknown error"));
  }
  std::uint64_t rows = 0;
  for (;;) {
    ArrowArray array{};
    if (stream.get_next(&stream, &array) != 0) {
      const char* e = stream.get_last_error(&stream);
      const std::string error = e != nullptr ? e : "unknown error";
      stream.release(&stream);
      throw std::runtime_error("search stream: " + error);
    }
    if (array.release == nullptr) break;
    rows += static_cast<std::uint64_t>(array.length);
    array.release(&array);
  }
  stream.release(&stream);
  return rows;
}

double us(Clock::time_point t0) { return seconds_since(t0) * 1e6; }

struct ScanFigure {
  double best_s = 1e300;
  std::uint64_t rows = 0;
};

ScanFigure time_scan(DuckSession& db, const std::string& sql, int runs) {
  ScanFigure f;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f.rows = db.to_arrow(sql);
    f.best_s = std::min(f.best_s, seconds_since(t0));
  }
  return f;
}

Latency time_latency(DuckSession& db, const std::string& sql, int runs, std::uint64_t* rows) {
  std::vector<double> v;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    *rows = run_query(db, sql);
    v.push_back(us(t0));
  }
  return latency(std::move(v));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void search_figures(DuckSession& db, const std::vector<Query>& queries, const std::string& index,
                    const std::string& pq, int runs) {
  const std::string idx = sql_text(index);
  std::vector<std::string> cats;
  std::map<std::string, std::vector<double>> sql_us, client_us, contains_us, sql_median_of, client_median_of;
  std::map<std::string, std::uint64_t> mismatches;
  for (const auto& q : queries) {
    if (std::find(cats.begin(), cats.end(), q.cat) == cats.end()) cats.push_back(q.cat);
  }
  // Warm-up: opens the index in the client's cache and every query's terms once.
  for (const auto& q : queries) {
    client_search(index, q.text);
    run_query(db, "SELECT id, title, _score FROM quarrix_search(" + idx + ", " + sql_text(q.text) + ", 10)");
  }
  for (int r = 0; r < runs; ++r) {
    for (const auto& q : queries) {
      const std::string sql = "SELECT id, title, _score FROM quarrix_search(" + idx + ", " + sql_text(q.text) + ", 10)";
      auto t0 = Clock::now();
      const std::uint64_t sql_rows = run_query(db, sql);
      sql_us[q.cat].push_back(us(t0));
      t0 = Clock::now();
      const std::uint64_t client_rows = client_search(index, q.text);
      client_us[q.cat].push_back(us(t0));
      if (sql_rows != client_rows) ++mismatches[q.cat];
    }
  }
  // Where the difference goes: DuckDB's own cost of a statement over a small table function, and the two
  // client calls that bind and global init add to the search itself (schema, segment count).
  std::vector<double> floor_us, schema_us, segments_us, prepare_us, execute_us;
  const std::string probe =
      "SELECT id, title, _score FROM quarrix_search(" + idx + ", " + sql_text(queries.front().text) + ", 10)";
  for (int r = 0; r < runs * 20; ++r) {
    // The statement in two steps: parse, bind (the schema) and plan; then initialise, search and fetch.
    auto t0 = Clock::now();
    duckdb_prepared_statement prepared = nullptr;
    if (duckdb_prepare(db.connection(), probe.c_str(), &prepared) != DuckDBSuccess) {
      duckdb_destroy_prepare(&prepared);
      throw std::runtime_error("prepare: " + probe);
    }
    prepare_us.push_back(us(t0));
    t0 = Clock::now();
    duckdb_result result;
    const bool ok = duckdb_execute_prepared(prepared, &result) == DuckDBSuccess;
    duckdb_destroy_result(&result);
    execute_us.push_back(us(t0));
    duckdb_destroy_prepare(&prepared);
    if (!ok) throw std::runtime_error("execute: " + probe);

    t0 = Clock::now();
    run_query(db, "SELECT range AS id, range AS title, range AS _score FROM range(10)");
    floor_us.push_back(us(t0));
    t0 = Clock::now();
    ArrowSchema schema{};
    if (quarrix_get_search_schema_no_options(index.c_str(), &schema) != 0) throw std::runtime_error("search schema");
    schema.release(&schema);
    schema_us.push_back(us(t0));
    t0 = Clock::now();
    if (quarrix_segment_count_no_options(index.c_str()) < 0) throw std::runtime_error("segment count");
    segments_us.push_back(us(t0));
  }
  // contains over Parquet: the first 5 queries of each category, once each (hundreds of ms apiece).
  std::map<std::string, int> taken;
  for (const auto& q : queries) {
    if (taken[q.cat]++ >= 5) continue;
    const std::string sql = "SELECT id, title FROM read_parquet(" + pq + ") WHERE " + contains_predicate(q) +
                            " ORDER BY id LIMIT 10";
    const auto t0 = Clock::now();
    run_query(db, sql);
    contains_us[q.cat].push_back(us(t0));
  }

  std::printf("| category | SQL p50 | SQL p99 | client p50 | client p99 | SQL - client (p50) | contains p50 | "
              "contains / SQL (p50) | row mismatches |\n|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> all_sql, all_client, all_contains;
  for (const auto& c : cats) {
    const Latency s = latency(sql_us[c]), k = latency(client_us[c]), p = latency(contains_us[c]);
    all_sql.insert(all_sql.end(), sql_us[c].begin(), sql_us[c].end());
    all_client.insert(all_client.end(), client_us[c].begin(), client_us[c].end());
    all_contains.insert(all_contains.end(), contains_us[c].begin(), contains_us[c].end());
    std::printf("| %s | %.0f µs | %.0f µs | %.0f µs | %.0f µs | %+.0f µs | %.1f ms | %.0fx | %llu |\n", c.c_str(), s.p50,
                s.p99, k.p50, k.p99, s.p50 - k.p50, p.p50 / 1e3, p.p50 / s.p50,
                static_cast<unsigned long long>(mismatches[c]));
  }
  {
    const Latency s = latency(all_sql), k = latency(all_client), p = latency(all_contains);
    std::printf("| all | %.0f µs | %.0f µs | %.0f µs | %.0f µs | %+.0f µs | %.1f ms | %.0fx | |\n\n", s.p50, s.p99,
                k.p50, k.p99, s.p50 - k.p50, p.p50 / 1e3, p.p50 / s.p50);
    std::printf("search targets: p50 <= client + 300 µs: %s (%+.0f µs); median >= 30x faster than contains: %s "
                "(%.0fx)\n",
                verdict(s.p50 <= k.p50 + 300), s.p50 - k.p50, verdict(p.p50 >= 30 * s.p50), p.p50 / s.p50);
    std::printf("p50 parts of the difference: DuckDB statement over range(10) %.0f µs; quarrix_get_search_schema "
                "%.0f µs; quarrix_segment_count %.0f µs; the first query's statement prepared (parse, bind, plan) "
                "%.0f µs, then executed %.0f µs\n\n",
                latency(floor_us).p50, latency(schema_us).p50, latency(segments_us).p50, latency(prepare_us).p50,
                latency(execute_us).p50);
  }

}

void scan_figures(DuckSession& db, const std::string& idx, const std::string& pq, int runs) {
  // --- read_quarrix against read_parquet --------------------------------------------------------------
  std::uint64_t p99_size = 0;
  {
    duckdb_result result;
    const std::string sql = "SELECT quantile_disc(size, 0.99) FROM read_parquet(" + pq + ")";
    if (duckdb_query(db.connection(), sql.c_str(), &result) != DuckDBSuccess) throw std::runtime_error(sql);
    p99_size = duckdb_value_uint64(&result, 0, 0);
    duckdb_destroy_result(&result);
  }
  const auto rq = [&](const std::string& what) { return "SELECT " + what + " FROM read_quarrix(" + idx + ")"; };
  const auto rp = [&](const std::string& what) { return "SELECT " + what + " FROM read_parquet(" + pq + ")"; };
  const std::string filter = " WHERE size > " + std::to_string(p99_size);
  time_scan(db, rq("*"), 1);  // warm-up
  time_scan(db, rp("*"), 1);
  const ScanFigure q_all = time_scan(db, rq("*"), runs), p_all = time_scan(db, rp("*"), runs);
  const ScanFigure q_ids = time_scan(db, rq("id, size"), runs), p_ids = time_scan(db, rp("id, size"), runs);
  const ScanFigure q_sel = time_scan(db, rq("id, size") + filter, runs),
                   p_sel = time_scan(db, rp("id, size") + filter, runs);
  const ScanFigure q_size = time_scan(db, rq("size"), runs), q_size_sel = time_scan(db, rq("size") + filter, runs);
  std::uint64_t q_count_rows = 0, p_count_rows = 0;
  run_query(db, rq("count(*)"));
  const Latency q_count = time_latency(db, rq("count(*)"), std::max(runs, 20), &q_count_rows);
  const Latency p_count = time_latency(db, rp("count(*)"), std::max(runs, 20), &p_count_rows);

  const auto rate = [](const ScanFigure& f) { return static_cast<double>(f.rows) / f.best_s; };
  std::printf("| scan (best of %d) | read_quarrix | read_parquet | quarrix / parquet | target |\n|---|---|---|---|---|\n",
              runs);
  std::printf("| all columns | %.2f M rows/s (%.1f ms, %llu rows) | %.2f M rows/s (%.1f ms) | %.2fx | >= 0.3x %s |\n",
              rate(q_all) / 1e6, q_all.best_s * 1e3, static_cast<unsigned long long>(q_all.rows), rate(p_all) / 1e6,
              p_all.best_s * 1e3, rate(q_all) / rate(p_all), verdict(rate(q_all) >= 0.3 * rate(p_all)));
  std::printf("| id, size | %.2f M rows/s (%.1f ms) | %.2f M rows/s (%.1f ms) | %.2fx | >= 0.5x %s |\n",
              rate(q_ids) / 1e6, q_ids.best_s * 1e3, rate(p_ids) / 1e6, p_ids.best_s * 1e3, rate(q_ids) / rate(p_ids),
              verdict(rate(q_ids) >= 0.5 * rate(p_ids)));
  std::printf("| count(*) latency p50 / p99 | %.2f / %.2f ms | %.2f / %.2f ms | | <= 2 ms %s |\n", q_count.p50 / 1e3,
              q_count.p99 / 1e3, p_count.p50 / 1e3, p_count.p99 / 1e3, verdict(q_count.p50 <= 2000));
  std::printf("| id, size WHERE size > %llu (p99; %llu rows) | %.2f ms (%.1fx faster than its full scan) | %.2f ms "
              "(%.1fx) | | >= 10x %s |\n\n",
              static_cast<unsigned long long>(p99_size), static_cast<unsigned long long>(q_sel.rows),
              q_sel.best_s * 1e3, q_ids.best_s / q_sel.best_s, p_sel.best_s * 1e3, p_ids.best_s / p_sel.best_s,
              verdict(q_ids.best_s >= 10 * q_sel.best_s));
  std::printf("size alone: full scan %.2f ms, WHERE size > p99 %.2f ms (%.1fx)\n\n", q_size.best_s * 1e3,
              q_size_sel.best_s * 1e3, q_size.best_s / q_size_sel.best_s);
  if (q_all.rows != p_all.rows || q_sel.rows != p_sel.rows) {
    std::printf("ROW COUNTS DIFFER: all %llu / %llu, size > p99 %llu / %llu\n",
                static_cast<unsigned long long>(q_all.rows), static_cast<unsigned long long>(p_all.rows),
                static_cast<unsigned long long>(q_sel.rows), static_cast<unsigned long long>(p_sel.rows));
  }
}

template <class F>
void part(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::printf("%s: not measured: %s\n\n", what, e.what());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <queries.txt> <work folder> [runs=5] [threads=1] [search|scan]\n", argv[0]);
    return 2;
  }
  const std::string corpus_path = argv[1];
  const fs::path work = argv[3];
  const int runs = argc > 4 ? std::max(1, std::stoi(argv[4])) : 5;
  const int threads = argc > 5 ? std::max(1, std::stoi(argv[5])) : 1;
  const std::string only = argc > 6 ? argv[6] : "";

  const Reference ref = [&] {
    const CorpusRows corpus = load_corpus_rows(corpus_path);
    return prepare_reference(work, corpus_path, corpus);
  }();
  const std::vector<Query> queries = load_queries(argv[2]);
  const std::string index = ref.index.string();
  const std::string idx = sql_text(index);
  const std::string pq = sql_text(ref.parquet.string());

  DuckSession db;
  db.exec("SET threads = " + std::to_string(threads));
  std::printf("quarrix_sql_read_bench: %zu queries x %d runs, DuckDB threads=%d\n\n", queries.size(), runs, threads);
  if (only != "scan") part("quarrix_search", [&] { search_figures(db, queries, index, pq, runs); });
  if (only != "search") part("read_quarrix", [&] { scan_figures(db, idx, pq, runs); });
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_sql_read_bench: %s\n", e.what());
  return 1;
}
