/*
 * Proves from the plan alone that a join cannot multiply the rows of one side. AtMostOnePartner
 * first tries the single-row test on the other child, then looks for a grouped aggregate below it
 * and traces each equality condition down to one of its groups. Group keys are unique together, so
 * matching every group leaves at most one partner. Plan shapes not recognised here answer false or
 * null, which means unproven.
 */
#include "database/quarrix_extension/join_partners.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/operator/logical_aggregate.hpp"
#include "duckdb/planner/operator/logical_comparison_join.hpp"
#include "duckdb/planner/operator/logical_limit.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"

#include <set>

namespace duckdb {

namespace {

//! The aggregate with groups (one grouping set) that `op` gives the rows of, through projections,
//! filters and orderings; else null.
optional_ptr<LogicalAggregate> GroupedRows(LogicalOperator &op) {
	switch (op.type) {
	case LogicalOperatorType::LOGICAL_AGGREGATE_AND_GROUP_BY: {
		auto &aggregate = op.Cast<LogicalAggregate>();
		// With several grouping sets, a key can come out once per set, so the groups alone no
		// longer identify one row.
		if (aggregate.groups.empty() || aggregate.grouping_sets.size() > 1) {
			return nullptr;
		}
		return &aggregate;
	}
	case LogicalOperatorType::LOGICAL_PROJECTION:
	case LogicalOperatorType::LOGICAL_FILTER:
	case LogicalOperatorType::LOGICAL_ORDER_BY:
		// These operators may drop, reorder or recompute rows but add none, so the uniqueness of
		// the groups survives them.
		return GroupedRows(*op.children[0]);
	default:
		return nullptr;
	}
}

//! The column an expression gives as it is, also through the decompression the engine adds around
//! materialized columns, else null.
optional_ptr<const BoundColumnRefExpression> PlainColumn(const Expression &expression) {
	if (expression.GetExpressionClass() == ExpressionClass::BOUND_COLUMN_REF) {
		return &expression.Cast<BoundColumnRefExpression>();
	}
	if (expression.GetExpressionClass() == ExpressionClass::BOUND_FUNCTION) {
		auto &function = expression.Cast<BoundFunctionExpression>();
		// Other functions end the trace: one that maps two group values to the same result would
		// let a row meet both groups.
		if (StringUtil::StartsWith(function.function.name, "__internal_decompress") && function.children.size() == 1) {
			return PlainColumn(*function.children[0]);
		}
	}
	return nullptr;
}

//! The group of `aggregate` that column `binding` of `op` (above it, see GroupedRows) is, if it is one.
optional_idx GroupColumn(LogicalOperator &op, const ColumnBinding &binding, const LogicalAggregate &aggregate) {
	switch (op.type) {
	case LogicalOperatorType::LOGICAL_AGGREGATE_AND_GROUP_BY:
		// The aggregate's computed results carry a different table index, so only true groups
		// pass; the column index is then the position in `groups`.
		if (&op == &aggregate && binding.table_index == aggregate.group_index) {
			return binding.column_index;
		}
		return optional_idx();
	case LogicalOperatorType::LOGICAL_PROJECTION: {
		auto &projection = op.Cast<LogicalProjection>();
		if (binding.table_index != projection.table_index ||
		    binding.column_index >= projection.expressions.size()) {
			return optional_idx();
		}
		auto column = PlainColumn(*projection.expressions[binding.column_index]);
		if (!column) {
			return optional_idx();
		}
		// The projection gives its columns new bindings, so the search continues with the binding
		// the expression refers to below it.
		return GroupColumn(*op.children[0], column->binding, aggregate);
	}
	case LogicalOperatorType::LOGICAL_FILTER:
	case LogicalOperatorType::LOGICAL_ORDER_BY:
		return GroupColumn(*op.children[0], binding, aggregate);
	default:
		return optional_idx();
	}
}

} // namespace

bool AtMostOneRow(LogicalOperator &op) {
	switch (op.type) {
	case LogicalOperatorType::LOGICAL_AGGREGATE_AND_GROUP_BY: {
		auto &aggregate = op.Cast<LogicalAggregate>();
		return aggregate.groups.empty() && aggregate.grouping_sets.size() <= 1;
	}
	case LogicalOperatorType::LOGICAL_DUMMY_SCAN:
		return true;
	case LogicalOperatorType::LOGICAL_LIMIT: {
		auto &limit = op.Cast<LogicalLimit>();
		// Only a limit known as a constant while planning counts; 0 qualifies as well as 1.
		return limit.limit_val.Type() == LimitNodeType::CONSTANT_VALUE && limit.limit_val.GetConstantValue() <= 1;
	}
	case LogicalOperatorType::LOGICAL_PROJECTION:
	case LogicalOperatorType::LOGICAL_FILTER:
	case LogicalOperatorType::LOGICAL_ORDER_BY:
		return AtMostOneRow(*op.children[0]);
	default:
		return false;
	}
}

bool AtMostOnePartner(LogicalOperator &join, idx_t scan_side) {
	auto &other = *join.children[1 - scan_side];
	if (AtMostOneRow(other)) {
		return true;
	}
	if (join.type != LogicalOperatorType::LOGICAL_COMPARISON_JOIN &&
	    join.type != LogicalOperatorType::LOGICAL_DELIM_JOIN) {
		return false;
	}
	auto aggregate = GroupedRows(other);
	if (!aggregate) {
		return false;
	}
	// A set, so a group matched twice counts once: for GROUP BY a, b, the conditions x = a and y =
	// a give size 1 against 2 groups, hence false.
	std::set<idx_t> matched;
	for (auto &condition : join.Cast<LogicalComparisonJoin>().conditions) {
		if (condition.comparison != ExpressionType::COMPARE_EQUAL &&
		    condition.comparison != ExpressionType::COMPARE_NOT_DISTINCT_FROM) {
			// Skipping a condition is harmless, since further conditions can only remove partners.
			continue;
		}
		auto column = PlainColumn(scan_side == 0 ? *condition.right : *condition.left);
		if (!column) {
			continue;
		}
		auto group = GroupColumn(other, column->binding, *aggregate);
		if (group.IsValid()) {
			matched.insert(group.GetIndex());
		}
	}
	return matched.size() == aggregate->groups.size();
}

} // namespace duckdb
