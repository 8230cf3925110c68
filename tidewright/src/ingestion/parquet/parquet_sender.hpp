#pragma once
// The export's sink: one Parquet file per table in the output directory ("claude.tool_calls" ->
// "claude_tool_calls.parquet"), written as the batches arrive and put in place when the export ends.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"
#include "tidewright/src/ingestion/parquet/table_file_writer.hpp"

namespace tw {

class ParquetSender final : public BatchSender {
 public:
  // Writes into `output_dir`, which must exist (create_output_dir makes it). Log lines name the
  // files in `shown_dir` when that is given: the folder the files end up in, when `output_dir` is
  // only where they are built.
  explicit ParquetSender(std::filesystem::path output_dir, std::filesystem::path shown_dir = {});
  // Files not finished are left as they were; their temporary files are removed.
  ~ParquetSender() override;

  // Hands the batch to its table's file, which the first batch of a table starts under a temporary
  // name; the rows go into the file a row group at a time, so only the rows of the row groups being
  // filled stay in memory. Waits while that table's writing is a few batches behind. Never fails:
  // problems are logged and the table is reported by `failed_tables` after `finish`.
  asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) override;
  // Nothing to wait for: every batch was handed to its file when it was sent. The files stay open
  // for more batches, whoever closes (the backfill closes after every source topic); only `finish`
  // ends them.
  asio::awaitable<void> close() override { co_return; }

  // Finishes every table's file, one table after the other in name order: each is completed, synced
  // and renamed over "<table>.parquet" only then, so an earlier file of that name is replaced whole
  // or left as it was. One table's failure does not stop the others. Batches sent afterwards start
  // new files, put in place by the next `finish`.
  void finish();

  const std::filesystem::path& output_dir() const { return output_dir_; }

  // The tables ("claude_sessions", ...) whose latest write failed, ascending. A table whose file
  // could not be written has no new file; a table that lost a batch has a file without it.
  std::vector<std::string> failed_tables() const;

 private:
  std::filesystem::path output_dir_;
  std::filesystem::path shown_dir_;
  mutable std::mutex mutex_;
  // The engine that writes the files, started with the first table and let go by `finish`.
  std::optional<plat::Result<TableFileWriter::Engine>> engine_;
  std::map<std::string, std::shared_ptr<TableFileWriter>> files_;  // by table name
  std::set<std::string> failed_tables_;
};

// Creates `output_dir` with every missing parent (an existing directory is fine) and returns the
// sink for it. Fails with "Failed to create output directory" caused by the system's error.
plat::Result<std::shared_ptr<ParquetSender>> create_output_dir(const std::filesystem::path& output_dir);

}  // namespace tw
