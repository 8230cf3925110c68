// The row limit of read_quarrix(path, limit) counts rows that satisfy the whole WHERE clause. The index
// only narrows its answer by the conditions it is given (the engine checks them again), so a limit
// handed to it would count rows that a condition then drops. Once the engine has placed a scan's
// conditions (pushed into the scan, or left in a filter right above it), a scan with a limit and any
// condition gets a LIMIT operator above them and hands no limit to the index.
#pragma once

#include "duckdb/main/config.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"

namespace duckdb {

//! The optimizer step (run after the engine's own) that places the LIMIT operators.
void PlaceQuarrixScanLimits(OptimizerExtensionInput &input, unique_ptr<LogicalOperator> &plan);

//! Adds that step to the database's optimizer extensions.
void RegisterQuarrixScanLimits(DBConfig &config);

} // namespace duckdb
