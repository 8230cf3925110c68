#pragma once
// Parquet files written by the database engine: the batches go in as an Arrow C stream, scanned in
// order, and come out through COPY ... TO ... (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 3)
// with the Arrow schema stored under "ARROW:schema" in the file's key-value metadata. Every other
// writer setting is the engine's default.

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"

namespace tw {

class DuckdbParquetWriter {
 public:
  // One file's copy, bound and prepared; nothing is written until `run`.
  class PreparedCopy {
   public:
    PreparedCopy(PreparedCopy&&) noexcept;
    PreparedCopy& operator=(PreparedCopy&&) noexcept;
    ~PreparedCopy();

    // Writes the whole file. The batches are released when the copy is destroyed.
    plat::Status run();

    struct State;
    explicit PreparedCopy(std::unique_ptr<State> state);

   private:
    std::unique_ptr<State> state_;
  };

  // Starts an in-memory engine for the writes.
  static plat::Result<std::unique_ptr<DuckdbParquetWriter>> start();
  ~DuckdbParquetWriter();

  // Prepares writing `batches` (each with `schema`) to `path`, which the engine opens for writing
  // itself, replacing what is there. One copy at a time: prepare the next after the last has run.
  plat::Result<PreparedCopy> prepare(const std::filesystem::path& path, plat::arrow::SchemaPtr schema,
                                     std::vector<plat::arrow::RecordBatchPtr> batches);

  struct Engine;
  explicit DuckdbParquetWriter(std::unique_ptr<Engine> engine);

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace tw
