/*
 * Runs SQL for the benchmarks and prepares the index and Parquet file they share.
 * prepare_reference builds each of the two only when it is absent, so later runs reuse them.
 */
#include "bench/quarrix-sql/sql_bench_support.hpp"

#include <fstream>
#include <stdexcept>

namespace quarrix::bench::sql {

namespace fs = std::filesystem;

std::uint64_t run_query(DuckSession& db, const std::string& sql) {
  duckdb_result result;
  if (duckdb_query(db.connection(), sql.c_str(), &result) != DuckDBSuccess) {
    // Copied first because the error text belongs to the result, which is destroyed before the
    // throw.
    const std::string error = duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    throw std::runtime_error(sql + ": " + error);
  }
  const std::uint64_t rows = duckdb_row_count(&result);
  duckdb_destroy_result(&result);
  return rows;
}

Reference prepare_reference(const fs::path& work, const std::string& corpus_jsonl, const CorpusRows& corpus) {
  fs::create_directories(work);
  Reference ref{work / "sql-reference-index", work / "sql-reference.parquet"};
  // A marker written after the last commit: an interrupted build is redone.
  const fs::path done = work / "sql-reference-index.done";
  // Only the marker's existence counts; its row count is not read back.
  if (!fs::exists(done)) {
    write_index(ref.index, corpus, 0, corpus.docs(), 8, {"title", "body"});
    std::ofstream(done) << corpus.docs() << "\n";
  }
  if (!fs::exists(ref.parquet)) {
    DuckSession db;
    const fs::path tmp = work / "sql-reference.parquet.tmp";
    // The id is cast to text to match the string ids in the index.
    db.exec("COPY (SELECT CAST(id AS VARCHAR) AS id, title, body, size FROM read_json(" + sql_text(corpus_jsonl) +
            ", format = 'newline_delimited', columns = {id: 'UBIGINT', title: 'VARCHAR', body: 'VARCHAR', "
            "size: 'UBIGINT'}, maximum_object_size = 67108864)) TO " +
            sql_text(tmp.string()) + " (FORMAT parquet, COMPRESSION zstd)");
    // The final name appears only after COPY has finished, so an interrupted export is not
    // mistaken for a complete file.
    fs::rename(tmp, ref.parquet);
  }
  return ref;
}

}  // namespace quarrix::bench::sql
