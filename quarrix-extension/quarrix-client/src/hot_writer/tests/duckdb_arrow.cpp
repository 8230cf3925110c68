/*
 * Runs SQL in an in-memory DuckDB database and hands the results back as text or as imported Arrow
 * schemas and batches. One database and one connection are opened by the constructor and shared by
 * the calls, so a table made by execute is there for a later scalar or query. Failures become
 * std::runtime_error, and where a result exists it is destroyed before the throw, after its
 * message has been copied.
 */
#include "quarrix-extension/quarrix-client/src/hot_writer/tests/duckdb_arrow.hpp"

#include <stdexcept>

#include <duckdb.h>

#include "platform/arrow/c_data_import.hpp"

namespace quarrix::client::testing {

struct DuckArrow::State {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
};

DuckArrow::DuckArrow() : state_(std::make_unique<State>()) {
  if (duckdb_open(nullptr, &state_->db) != DuckDBSuccess) throw std::runtime_error("duckdb_open");
  if (duckdb_connect(state_->db, &state_->conn) != DuckDBSuccess) throw std::runtime_error("duckdb_connect");
}

DuckArrow::~DuckArrow() {
  duckdb_disconnect(&state_->conn);
  duckdb_close(&state_->db);
}

void DuckArrow::execute(const std::string& sql) {
  duckdb_result result;
  const bool ok = duckdb_query(state_->conn, sql.c_str(), &result) == DuckDBSuccess;
  std::string error = ok ? "" : duckdb_result_error(&result);
  duckdb_destroy_result(&result);
  if (!ok) throw std::runtime_error(sql + ": " + error);
}

std::string DuckArrow::scalar(const std::string& sql) {
  duckdb_result result;
  if (duckdb_query(state_->conn, sql.c_str(), &result) != DuckDBSuccess) {
    std::string error = duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    throw std::runtime_error(sql + ": " + error);
  }
  std::string out = "NULL";
  // A result without rows also gives "NULL", the same text as a null value, so a caller cannot
  // tell the two apart.
  if (duckdb_row_count(&result) > 0 && !duckdb_value_is_null(&result, 0, 0)) {
    char* text = duckdb_value_varchar(&result, 0, 0);
    out = text;
    duckdb_free(text);
  }
  duckdb_destroy_result(&result);
  return out;
}

ArrowResult DuckArrow::query(const std::string& sql, bool with_batches) {
  duckdb_arrow result = nullptr;
  if (duckdb_query_arrow(state_->conn, sql.c_str(), &result) != DuckDBSuccess) {
    std::string error = duckdb_query_arrow_error(result);
    duckdb_destroy_arrow(&result);
    throw std::runtime_error(sql + ": " + error);
  }
  ArrowResult out;
  ArrowSchema c_schema{};
  // The handle points at c_schema itself, so DuckDB fills that stack structure and import_schema
  // can read it.
  auto schema_out = reinterpret_cast<duckdb_arrow_schema>(&c_schema);
  if (duckdb_query_arrow_schema(result, &schema_out) != DuckDBSuccess) {
    duckdb_destroy_arrow(&result);
    throw std::runtime_error("duckdb_query_arrow_schema");
  }
  auto schema = plat::arrow::import_schema(&c_schema);
  if (!schema) {
    duckdb_destroy_arrow(&result);
    throw std::runtime_error("import_schema: " + schema.error().message());
  }
  out.schema = *schema;
  while (with_batches) {
    ArrowArray c_array{};
    auto array_out = reinterpret_cast<duckdb_arrow_array>(&c_array);
    if (duckdb_query_arrow_array(result, &array_out) != DuckDBSuccess) {
      duckdb_destroy_arrow(&result);
      throw std::runtime_error("duckdb_query_arrow_array");
    }
    // The end of the results comes as an array without a release callback or as one of length 0.
    // The latter may still own memory and reaches no import, so it is released here before the
    // loop stops.
    if (c_array.release == nullptr || c_array.length == 0) {
      if (c_array.release != nullptr) c_array.release(&c_array);
      break;
    }
    auto batch = plat::arrow::import_record_batch(&c_array, out.schema);
    if (!batch) {
      duckdb_destroy_arrow(&result);
      throw std::runtime_error("import_record_batch: " + batch.error().message());
    }
    out.batches.push_back(*batch);
  }
  duckdb_destroy_arrow(&result);
  return out;
}

}  // namespace quarrix::client::testing
