#pragma once
// Writes one table's batches to "<table>.parquet" in the output directory, through a temporary file
// beside it that is renamed over the final name only when complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"
#include "tidewright/src/ingestion/parquet/duckdb_parquet_writer.hpp"

namespace tw {

struct TableFileOutcome {
  bool file_written = false;      // "<table>.parquet" now holds this write
  bool every_batch_written = false;
  std::int64_t rows = 0;          // rows of the batches handed to the writer
};

// The temporary name a table's file is written under until it is complete.
std::filesystem::path table_temp_path(const std::filesystem::path& final_path);

// `writer` is the started engine, or the reason it could not start. Every problem is logged at
// level error with the table name or path and the cause; success is logged at level info as
// "<table>: <rows> rows → <path>". A batch whose schema differs from the first batch's is left out.
TableFileOutcome write_table_file(const plat::Result<std::unique_ptr<DuckdbParquetWriter>>& writer,
                                  const std::filesystem::path& output_dir, const std::string& table,
                                  std::vector<plat::arrow::RecordBatchPtr> batches);

}  // namespace tw
