#pragma once
// The export's sink: keeps every batch in memory, per topic, and at `close` writes one Parquet file
// per table into the output directory ("claude.tool_calls" -> "claude_tool_calls.parquet").

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"

namespace tw {

class ParquetSender final : public BatchSender {
 public:
  // Writes into `output_dir`, which must exist (create_output_dir makes it).
  explicit ParquetSender(std::filesystem::path output_dir);

  // Appends the batch to its topic's list; writes nothing and never fails.
  asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) override;
  // Takes every collected batch and writes the files, one table after the other, on the calling
  // task. Each file is written under a temporary name in the output directory and renamed over
  // "<table>.parquet" only when complete, so an earlier file of that name is replaced whole or
  // left as it was. Problems are logged; one table's failure does not stop the others. Batches sent
  // afterwards are collected again for the next `close`.
  asio::awaitable<void> close() override;

  // The same work as `close`, for callers outside a coroutine.
  void write_files();

  const std::filesystem::path& output_dir() const { return output_dir_; }

  // The tables ("claude_sessions", ...) whose latest write failed, ascending. A table whose file
  // could not be written has no new file; a table that lost a batch has a file without it.
  std::vector<std::string> failed_tables() const;

 private:
  std::filesystem::path output_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<plat::arrow::RecordBatchPtr>> batches_;
  std::set<std::string> failed_tables_;
};

// Creates `output_dir` with every missing parent (an existing directory is fine) and returns the
// sink for it. Fails with "Failed to create output directory" caused by the system's error.
plat::Result<std::shared_ptr<ParquetSender>> create_output_dir(const std::filesystem::path& output_dir);

}  // namespace tw
