/*
 * Opens a private in-memory DuckDB per test, copies Arrow streams into its tables and reads back
 * single values as text.
 */
#include "quarrix-extension/quarrix-client/src/stream/tests/duckdb_stream_test.hpp"

#include <stdexcept>

namespace quarrix::client::testing {

DuckdbStreamTest::DuckdbStreamTest() {
  if (duckdb_open(nullptr, &db_) != DuckDBSuccess) throw std::runtime_error("cannot open an in-memory DuckDB");
  if (duckdb_connect(db_, &con_) != DuckDBSuccess) {
    // The destructor doesn't run when the constructor throws, so the open database is closed here.
    duckdb_close(&db_);
    throw std::runtime_error("cannot connect to the in-memory DuckDB");
  }
}

DuckdbStreamTest::~DuckdbStreamTest() {
  duckdb_disconnect(&con_);
  duckdb_close(&db_);
}

std::string DuckdbStreamTest::scalar(const std::string& sql) {
  duckdb_result result;
  if (duckdb_query(con_, sql.c_str(), &result) != DuckDBSuccess) {
    std::string error = std::string("error: ") + duckdb_result_error(&result);
    // A failed query's result also owns memory; its message is copied first.
    duckdb_destroy_result(&result);
    return error;
  }
  char* text = duckdb_value_varchar(&result, 0, 0);
  std::string out = text != nullptr ? text : "NULL";
  duckdb_free(text);
  duckdb_destroy_result(&result);
  return out;
}

void DuckdbStreamTest::load_stream(ArrowArrayStream& stream, const std::string& table) {
  const std::string view = table + "_v";
  ASSERT_EQ(duckdb_arrow_scan(con_, view.c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream)), DuckDBSuccess);
  // The view only points at the stream, so rows are pulled while this statement runs; the stream
  // may be released only afterwards.
  const std::string created = scalar("CREATE TABLE " + table + " AS SELECT * FROM " + view);
  EXPECT_NE(created.rfind("error: ", 0), 0U) << created;
  stream.release(&stream);
}

}  // namespace quarrix::client::testing
