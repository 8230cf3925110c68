#pragma once
// Arrow schemas and record batches produced by the database engine from SQL, imported through the
// C Data Interface: the real producer of what the hot writer is fed.

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"

namespace quarrix::client::testing {

struct ArrowResult {
  plat::arrow::SchemaPtr schema;
  std::vector<plat::arrow::RecordBatchPtr> batches;  // the engine's chunks, at most 2048 rows each
};

class DuckArrow {
 public:
  DuckArrow();
  ~DuckArrow();
  DuckArrow(const DuckArrow&) = delete;
  DuckArrow& operator=(const DuckArrow&) = delete;

  // Runs a statement; throws with the engine's message on failure.
  void execute(const std::string& sql);
  // The schema of a query's result; the batches are imported only when `with_batches`.
  ArrowResult query(const std::string& sql, bool with_batches = true);
  // The first column of the first row as text ("NULL" for a null).
  std::string scalar(const std::string& sql);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarrix::client::testing
