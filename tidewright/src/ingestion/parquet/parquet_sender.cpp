/*
 * Sorts incoming batches to one writer per table and, at the end, finishes the writers and records
 * which tables failed. All writers of a round share one engine, started by the round's first
 * batch. `mutex_` guards the file map, the engine and the failed set, and is released before the
 * slow work of handing over batches or completing files. `finish` swaps the map and the engine
 * out, so a later batch finds both empty and starts a new round.
 */
#include "tidewright/src/ingestion/parquet/parquet_sender.hpp"

#include "tidewright/src/tables/table_catalog.hpp"
#include "platform/arrow/buffer_pool.hpp"
#include "platform/fs/files.hpp"

namespace tw {

// `shown_dir_` falls back to the member `output_dir_`, since the parameter has already been moved
// from; this needs `output_dir_` to stay declared first.
ParquetSender::ParquetSender(std::filesystem::path output_dir, std::filesystem::path shown_dir)
    : output_dir_(std::move(output_dir)), shown_dir_(shown_dir.empty() ? output_dir_ : std::move(shown_dir)) {}

ParquetSender::~ParquetSender() {
  // The files go before the engine they write through.
  files_.clear();
}

asio::awaitable<plat::Status> ParquetSender::send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) {
  if (!batch) co_return plat::Status{};
  std::shared_ptr<TableFileWriter> file;
  {
    std::lock_guard lock(mutex_);
    std::string table = sql_table_name(topic);
    auto it = files_.find(table);
    if (it == files_.end()) {
      if (!engine_) {
        auto started = DuckdbParquetWriter::start();
        // A failed start is kept as well: every table of the round gets the same error, and the
        // next attempt comes only after `finish`.
        if (started) engine_.emplace(TableFileWriter::Engine(std::move(*started)));
        else engine_.emplace(plat::fail(started.error()));
      }
      // The writer takes only the schema from this batch; its rows go in through `add` below.
      auto made = std::make_shared<TableFileWriter>(*engine_, output_dir_, table, *batch, shown_dir_);
      it = files_.emplace(std::move(table), std::move(made)).first;
    }
    file = it->second;
  }
  // Outside the lock: handing over may wait for the table's copy.
  file->add(std::move(batch));
  co_return plat::Status{};
}

void ParquetSender::finish() {
  std::map<std::string, std::shared_ptr<TableFileWriter>> taken;
  std::optional<plat::Result<TableFileWriter::Engine>> engine;
  {
    std::lock_guard lock(mutex_);
    taken.swap(files_);
    engine.swap(engine_);
  }
  std::set<std::string> failed, succeeded;
  for (auto& [table, file] : taken) {
    const TableFileOutcome outcome = file->finish();
    if (outcome.file_written && outcome.every_batch_written) succeeded.insert(table);
    else failed.insert(table);
  }
  taken.clear();
  engine.reset();
  // The column buffers of the batches go back to the allocator rather than being kept for batches
  // that will not come.
  plat::arrow::BufferPool::shared()->trim();

  std::lock_guard lock(mutex_);
  // Tables without batches in this round keep their earlier verdict; a success clears an older
  // failure.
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
