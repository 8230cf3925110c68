#pragma once
// One table's file in the making: "<table>.parquet" in the output directory, written under a
// temporary name beside it as the table's batches arrive, one row group whenever enough rows have
// come, and renamed over the final name only when finished.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"
#include "tidewright/src/ingestion/parquet/batch_feed.hpp"
#include "tidewright/src/ingestion/parquet/duckdb_parquet_writer.hpp"

namespace tw {

struct TableFileOutcome {
  bool file_written = false;      // "<table>.parquet" now holds this write
  bool every_batch_written = false;
  std::int64_t rows = 0;          // rows of the batches handed to the writer
};

// The temporary name a table's file is written under until it is complete.
std::filesystem::path table_temp_path(const std::filesystem::path& final_path);

class TableFileWriter {
 public:
  using Engine = std::shared_ptr<DuckdbParquetWriter>;

  // Creates the temporary file and starts the copy into it, which runs on a thread of its own and
  // takes the batches that `add` hands over. `engine` is the started engine, or the reason it could
  // not start. The file gets the schema of `first`, the table's first batch (not yet added).
  // Every problem, here or later, is logged at level error with the table name or path and the
  // cause; a writer that failed takes the batches it is given and drops them. Log lines name the file
  // in `shown_dir` when that is given.
  TableFileWriter(const plat::Result<Engine>& engine, const std::filesystem::path& output_dir, std::string table,
                  const plat::arrow::RecordBatch& first, const std::filesystem::path& shown_dir = {});
  // Unfinished: the copy is stopped and the temporary file removed; the final file stays as it was.
  ~TableFileWriter();
  TableFileWriter(const TableFileWriter&) = delete;
  TableFileWriter& operator=(const TableFileWriter&) = delete;

  // Hands the batch to the copy, waiting while the copy is a few batches behind. A batch whose
  // schema differs from the first batch's is left out.
  void add(plat::arrow::RecordBatchPtr batch);
  // Ends the copy, which writes its last row group and the file's footer, syncs the file and renames
  // it over the final name. Success is logged at level info as "<table>: <rows> rows → <path>".
  // Call once; the writer takes nothing afterwards.
  TableFileOutcome finish();

 private:
  void stop_copy(bool abandon);

  std::filesystem::path output_dir_;
  std::string table_;
  std::filesystem::path path_;
  std::filesystem::path shown_path_;
  std::filesystem::path temp_;
  plat::arrow::SchemaPtr schema_;
  Engine engine_;  // kept until the copy is gone
  BatchFeed feed_;
  std::thread copy_thread_;
  plat::Status copy_status_;  // the copy's outcome, once its thread has ended
  bool failed_ = false;       // nothing more can reach the file
  bool every_batch_ = true;
  bool finished_ = false;
  std::int64_t rows_ = 0;
};

}  // namespace tw
