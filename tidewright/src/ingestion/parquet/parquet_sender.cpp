#include "tidewright/src/ingestion/parquet/parquet_sender.hpp"

#include "tidewright/src/ingestion/parquet/duckdb_parquet_writer.hpp"
#include "tidewright/src/ingestion/parquet/table_file_writer.hpp"
#include "tidewright/src/tables/table_catalog.hpp"
#include "platform/arrow/buffer_pool.hpp"
#include "platform/fs/files.hpp"

namespace tw {

ParquetSender::ParquetSender(std::filesystem::path output_dir) : output_dir_(std::move(output_dir)) {}

asio::awaitable<plat::Status> ParquetSender::send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) {
  if (batch) {
    std::lock_guard lock(mutex_);
    batches_[std::move(topic)].push_back(std::move(batch));
  }
  co_return plat::Status{};
}

asio::awaitable<void> ParquetSender::close() {
  write_files();
  co_return;
}

void ParquetSender::write_files() {
  std::map<std::string, std::vector<plat::arrow::RecordBatchPtr>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(batches_);
  }
  std::erase_if(taken, [](const auto& entry) { return entry.second.empty(); });
  if (taken.empty()) return;

  const auto writer = DuckdbParquetWriter::start();
  std::set<std::string> failed, succeeded;
  for (auto& [topic, batches] : taken) {
    const std::string table = sql_table_name(topic);
    const TableFileOutcome outcome = write_table_file(writer, output_dir_, table, std::move(batches));
    // The topic's batches are released here, before the next table is written; their column
    // buffers go back to the allocator rather than being kept for batches that will not come.
    std::vector<plat::arrow::RecordBatchPtr>().swap(batches);
    plat::arrow::BufferPool::shared()->trim();
    if (outcome.file_written && outcome.every_batch_written) succeeded.insert(table);
    else failed.insert(table);
  }

  std::lock_guard lock(mutex_);
  for (const auto& table : succeeded) failed_tables_.erase(table);
  failed_tables_.insert(failed.begin(), failed.end());
}

std::vector<std::string> ParquetSender::failed_tables() const {
  std::lock_guard lock(mutex_);
  return {failed_tables_.begin(), failed_tables_.end()};
}

plat::Result<std::shared_ptr<ParquetSender>> create_output_dir(const std::filesystem::path& output_dir) {
  if (auto created = plat::create_dirs(output_dir); !created) {
    return plat::fail(plat::Error("Failed to create output directory", created.error(), created.error().kind()));
  }
  return std::make_shared<ParquetSender>(output_dir);
}

}  // namespace tw
