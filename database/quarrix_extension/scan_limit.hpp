// The row limit of read_quarrix(path, k). k counts the rows of the call that pass the conditions applied
// to them before anything else happens to them: up from the scan, through operators that keep each of
// its rows once (projections, orderings, mark and single joins, joins with at most one partner per row)
// and operators that may only drop rows (filters, semi and anti joins on the scan's side, inner joins
// with at most one partner per row). The first other operator of a kind the rows may meet (grouping,
// window, limit, sample, set operation, a join that may pair a row with several, the tested side of a
// subquery join, the statement's sink) ends that way: the LIMIT goes above the highest condition below
// it, else above the scan's own conditions, else the index applies the limit itself. An operator of no
// known kind refuses the statement, as does a condition on the call's columns alone left above a join
// that ends the way (a WHERE condition the limit should have counted).
//
// Correlated subqueries and LATERAL joins would need a limit per outer row: before the engine's
// optimizers turn them into plain joins, a limited scan inside one is refused. Without these steps (the
// optimizer disabled) the scan cannot count its limit and refuses it.
#pragma once

#include "duckdb/common/exception.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"

#include <string>

namespace duckdb {

//! The refusal of a read_quarrix limit the plan cannot count as documented (`reason` says where).
InvalidInputException ScanLimitRefusal(const std::string &reason);

//! The step run before the engine's optimizers: refuses a limited scan inside a correlated subquery, and
//! has a CTE that holds one and is read more than once computed once (even written AS NOT MATERIALIZED).
void RefuseCorrelatedScanLimits(OptimizerExtensionInput &input, unique_ptr<LogicalOperator> &plan);

//! The step run after the engine's optimizers: places the LIMIT operators.
void PlaceQuarrixScanLimits(OptimizerExtensionInput &input, unique_ptr<LogicalOperator> &plan);

//! Adds both steps to the database's optimizer extensions.
void RegisterQuarrixScanLimits(DBConfig &config);

} // namespace duckdb
