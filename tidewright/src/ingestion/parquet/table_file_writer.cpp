#include "tidewright/src/ingestion/parquet/table_file_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <spdlog/spdlog.h>

#include "platform/fs/files.hpp"

namespace tw {

namespace {

namespace fs = std::filesystem;

// Batches that may wait for the copy: enough that the sender and the copy rarely wait for each
// other, few enough that a table's waiting batches stay a small part of the export's memory.
constexpr std::size_t kWaitingBatches = 2;

// Creates `path` as a new empty file; whatever had that name (a stale temporary file, a link) is
// removed first, so nothing outside the directory is ever written through it.
plat::Status create_fresh_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return plat::fail(plat::errno_error(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return plat::fail(plat::errno_error(errno));
  ::close(fd);
  return {};
}

plat::Status sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plat::fail(plat::errno_error(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return plat::fail(plat::errno_error(err));
  return {};
}

plat::Status rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return plat::fail(plat::errno_error(errno));
  return {};
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

fs::path table_temp_path(const fs::path& final_path) { return fs::path(final_path.native() + ".tmp"); }

TableFileWriter::TableFileWriter(const plat::Result<Engine>& engine, const fs::path& output_dir, std::string table,
                                 const plat::arrow::RecordBatch& first, const fs::path& shown_dir)
    : output_dir_(output_dir),
      table_(std::move(table)),
      path_(output_dir / (table_ + ".parquet")),
      shown_path_((shown_dir.empty() ? output_dir : shown_dir) / (table_ + ".parquet")),
      temp_(table_temp_path(path_)),
      schema_(first.schema()),
      feed_(kWaitingBatches) {
  if (auto created = create_fresh_file(temp_); !created) {
    spdlog::error("Failed to create {}: {}", shown_path_.string(), created.error().chain());
    failed_ = true;
    return;
  }
  if (!engine) {
    spdlog::error("Failed to create Parquet writer for {}: {}", table_, engine.error().chain());
    remove_quietly(temp_);
    failed_ = true;
    return;
  }
  engine_ = *engine;
  auto copy = engine_->prepare(temp_, schema_, [feed = &feed_] { return feed->take(); });
  if (!copy) {
    spdlog::error("Failed to create Parquet writer for {}: {}", table_, copy.error().chain());
    remove_quietly(temp_);
    failed_ = true;
    return;
  }
  copy_thread_ = std::thread([this, copy = std::move(*copy)]() mutable {
    copy_status_ = copy.run();
    // A copy that ended early takes nothing more: the sender must not wait for it.
    feed_.stop_reading();
  });
}

TableFileWriter::~TableFileWriter() {
  if (copy_thread_.joinable()) {
    feed_.abort("the export stopped before the table was complete");
    copy_thread_.join();
  }
  if (!finished_ && !failed_) remove_quietly(temp_);
}

void TableFileWriter::add(plat::arrow::RecordBatchPtr batch) {
  // The same check as the stream the copy reads: a batch it would refuse is left out here.
  if (!batch->schema()->equals(*schema_)) {
    spdlog::error("Failed to write batch to {}: {}", table_, "its schema differs from the table's first batch");
    every_batch_ = false;
    return;
  }
  if (failed_ || finished_) return;
  const std::int64_t rows = batch->num_rows();
  // A copy that failed stops taking batches; its error is reported when the table is finished.
  if (feed_.put(std::move(batch))) rows_ += rows;
}

TableFileOutcome TableFileWriter::finish() {
  TableFileOutcome outcome;
  outcome.rows = rows_;
  if (finished_ || failed_) return outcome;
  finished_ = true;
  feed_.end();
  copy_thread_.join();
  plat::Status written = copy_status_;
  if (written) written = sync_file(temp_);
  if (!written) {
    spdlog::error("Failed to close Parquet writer for {}: {}", table_, written.error().chain());
    remove_quietly(temp_);
    return outcome;
  }
  if (auto renamed = rename_over(temp_, path_); !renamed) {
    spdlog::error("Failed to create {}: {}", shown_path_.string(), renamed.error().chain());
    remove_quietly(temp_);
    return outcome;
  }
  (void)plat::sync_directory(output_dir_);
  outcome.file_written = true;
  outcome.every_batch_written = every_batch_;
  spdlog::info("{}: {} rows \u2192 {}", table_, outcome.rows, shown_path_.string());
  return outcome;
}

}  // namespace tw
