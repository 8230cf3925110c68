// What a plan guarantees about how many rows a join pairs with each row of one side: the facts the
// row limit of read_quarrix relies on to count rows through a join (see scan_limit).
#pragma once

#include "duckdb/planner/logical_operator.hpp"

namespace duckdb {

//! The operator gives at most one row whatever its input: an aggregate without groups, a LIMIT of at
//! most one, a dummy scan, or a projection, filter or ordering of one of those.
bool AtMostOneRow(LogicalOperator &op);

//! Every row of child `scan_side` of the join meets at most one row of the other child: the other child
//! gives at most one row, or it is grouped (one grouping set) and every group is matched by equality.
bool AtMostOnePartner(LogicalOperator &join, idx_t scan_side);

} // namespace duckdb
