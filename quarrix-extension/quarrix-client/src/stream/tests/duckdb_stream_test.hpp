#pragma once
// A test fixture base with an in-memory DuckDB that copies Arrow C streams into tables through its
// own Arrow scan and answers single-value queries: the independent consumer of our streams.

#include <duckdb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/arrow/c_stream.hpp"

namespace quarrix::client::testing {

class DuckdbStreamTest : public ::testing::Test {
 protected:
  DuckdbStreamTest();
  ~DuckdbStreamTest() override;

  // Runs the statement and returns the first column of its first row as text ("NULL" for a null,
  // "error: " and DuckDB's message on failure).
  std::string scalar(const std::string& sql);

  // Copies the stream into the table `table`, in stream order, through the view `table`_v; releases it.
  void load_stream(ArrowArrayStream& stream, const std::string& table);

  // Exports the reader's batches (anything with schema() and next_batch()) as an Arrow C stream and
  // copies it into the table `table` as load_stream does.
  template <typename Reader>
  void load_reader(Reader reader, const std::string& table) {
    auto shared = std::make_shared<Reader>(std::move(reader));
    ArrowArrayStream stream{};
    plat::arrow::export_stream(shared->schema(),
                               [shared]() -> plat::Result<plat::arrow::RecordBatchPtr> {
                                 auto batch = shared->next_batch();
                                 if (!batch) return plat::fail(batch.error().to_platform());
                                 return *batch;
                               },
                               &stream);
    load_stream(stream, table);
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

}  // namespace quarrix::client::testing
