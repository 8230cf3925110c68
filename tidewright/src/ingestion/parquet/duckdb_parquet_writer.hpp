#pragma once
// Parquet files written by the database engine: the batches go in as an Arrow C stream, scanned in
// order as the stream hands them out, and come out through COPY ... TO ... (FORMAT parquet,
// COMPRESSION zstd, COMPRESSION_LEVEL 3) in row groups of at most 16 MiB of rows in memory, with the
// Arrow schema stored under "ARROW:schema" in the file's key-value metadata. Every other writer
// setting is the engine's default.

#include <filesystem>
#include <memory>

#include "platform/arrow/c_stream.hpp"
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

    // Writes the whole file, taking each batch from the copy's source when the engine asks for it
    // (on the calling thread) until the source ends; a row group goes to the file whenever it is full.
    plat::Status run();

    struct State;
    explicit PreparedCopy(std::unique_ptr<State> state);

   private:
    std::unique_ptr<State> state_;
  };

  // Starts an in-memory engine for the writes.
  static plat::Result<std::unique_ptr<DuckdbParquetWriter>> start();
  ~DuckdbParquetWriter();

  // Prepares writing the batches that `next` hands out (each with `schema`, nullptr at the end) to
  // `path`, which the engine opens for writing itself, replacing what is there. Each copy has a
  // connection of its own: copies prepared from one engine may run at the same time on different
  // threads, one thread per copy. The engine must outlive its copies.
  plat::Result<PreparedCopy> prepare(const std::filesystem::path& path, plat::arrow::SchemaPtr schema,
                                     plat::arrow::BatchGenerator next);

  struct Engine;
  explicit DuckdbParquetWriter(std::unique_ptr<Engine> engine);

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace tw
