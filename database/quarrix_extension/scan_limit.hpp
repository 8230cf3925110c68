// The row limit of read_quarrix(path, limit) counts rows that satisfy every condition of the query. The
// index only narrows its answer by the conditions it is given (the engine checks them again), and a
// condition planned as a join or a filter higher up never reaches it, so a limit handed to it would
// count rows that a condition then drops. After the engine's own optimizers, this step walks the plan
// above each such scan up to the first operator that ends the scan's rows (grouping, a limit, a set
// operation, the tested side of a semi, anti or mark join): when an operator on that way may drop a
// row (a filter, an inner, semi or anti join) the highest of them gets a LIMIT above it; else a scan
// with conditions of its own gets one right above it; only a scan with neither hands its limit to the
// index. Without this step (the optimizer disabled) the scan cannot count its limit and refuses it.
#pragma once

#include "duckdb/main/config.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"

namespace duckdb {

//! The optimizer step (run after the engine's own) that places the LIMIT operators.
void PlaceQuarrixScanLimits(OptimizerExtensionInput &input, unique_ptr<LogicalOperator> &plan);

//! Adds that step to the database's optimizer extensions.
void RegisterQuarrixScanLimits(DBConfig &config);

} // namespace duckdb
