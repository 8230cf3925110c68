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

TableFileOutcome write_table_file(const plat::Result<std::unique_ptr<DuckdbParquetWriter>>& writer,
                                  const fs::path& output_dir, const std::string& table,
                                  std::vector<plat::arrow::RecordBatchPtr> batches) {
  TableFileOutcome outcome;
  if (batches.empty()) return outcome;
  const fs::path path = output_dir / (table + ".parquet");
  const fs::path temp = table_temp_path(path);

  if (auto created = create_fresh_file(temp); !created) {
    spdlog::error("Failed to create {}: {}", path.string(), created.error().chain());
    return outcome;
  }

  // The file gets the schema of the table's first batch; a batch that does not match it cannot go
  // into the same file.
  const plat::arrow::SchemaPtr schema = batches.front()->schema();
  std::vector<plat::arrow::RecordBatchPtr> matching;
  matching.reserve(batches.size());
  bool every_batch = true;
  for (auto& batch : batches) {
    if (!batch->schema()->equals(*schema, false)) {
      spdlog::error("Failed to write batch to {}: {}", table, "its schema differs from the table's first batch");
      every_batch = false;
      continue;
    }
    outcome.rows += batch->num_rows();
    matching.push_back(std::move(batch));
  }
  batches.clear();

  if (!writer) {
    spdlog::error("Failed to create Parquet writer for {}: {}", table, writer.error().chain());
    remove_quietly(temp);
    return outcome;
  }
  auto copy = (*writer)->prepare(temp, schema, std::move(matching));
  if (!copy) {
    spdlog::error("Failed to create Parquet writer for {}: {}", table, copy.error().chain());
    remove_quietly(temp);
    return outcome;
  }
  auto written = copy->run();
  if (written) written = sync_file(temp);
  if (!written) {
    spdlog::error("Failed to close Parquet writer for {}: {}", table, written.error().chain());
    remove_quietly(temp);
    return outcome;
  }
  if (auto renamed = rename_over(temp, path); !renamed) {
    spdlog::error("Failed to create {}: {}", path.string(), renamed.error().chain());
    remove_quietly(temp);
    return outcome;
  }
  (void)plat::sync_directory(output_dir);
  outcome.file_written = true;
  outcome.every_batch_written = every_batch;
  spdlog::info("{}: {} rows \u2192 {}", table, outcome.rows, path.string());
  return outcome;
}

}  // namespace tw
