#pragma once
// An in-process database session for the benchmarks that set the database engine beside our readers:
// statements, and queries read into Arrow arrays the way a caller of the engine's Arrow interface
// reads them.
#include <duckdb.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/arrow/c_data_interface.h"

namespace quarrix::bench {

class DuckSession {
 public:
  DuckSession() {
    if (duckdb_open(nullptr, &db_) != DuckDBSuccess) throw std::runtime_error("duckdb open");
    if (duckdb_connect(db_, &con_) != DuckDBSuccess) throw std::runtime_error("duckdb connect");
  }
  ~DuckSession() {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  DuckSession(const DuckSession&) = delete;
  DuckSession& operator=(const DuckSession&) = delete;

  duckdb_connection connection() const { return con_; }

  void exec(const std::string& sql) {
    duckdb_result result;
    const bool ok = duckdb_query(con_, sql.c_str(), &result) == DuckDBSuccess;
    const std::string error = ok ? "" : duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    if (!ok) throw std::runtime_error(sql + ": " + error);
  }

  // Runs the query into Arrow arrays, hands each to `visit` and releases it at once; returns the rows.
  template <class Visit>
  std::uint64_t to_arrow(const std::string& sql, Visit&& visit) {
    std::uint64_t rows = 0;
    duckdb_arrow result = nullptr;
    if (duckdb_query_arrow(con_, sql.c_str(), &result) != DuckDBSuccess) {
      throw std::runtime_error("query arrow: " + sql);
    }
    for (;;) {
      ArrowArray array{};
      duckdb_arrow_array out = reinterpret_cast<duckdb_arrow_array>(&array);
      if (duckdb_query_arrow_array(result, &out) != DuckDBSuccess) {
        duckdb_destroy_arrow(&result);
        throw std::runtime_error("arrow array: " + sql);
      }
      if (array.release == nullptr || array.length == 0) {
        if (array.release != nullptr) array.release(&array);
        break;
      }
      rows += static_cast<std::uint64_t>(array.length);
      visit(static_cast<const ArrowArray&>(array));
      array.release(&array);
    }
    duckdb_destroy_arrow(&result);
    return rows;
  }
  std::uint64_t to_arrow(const std::string& sql) {
    return to_arrow(sql, [](const ArrowArray&) {});
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

}  // namespace quarrix::bench
