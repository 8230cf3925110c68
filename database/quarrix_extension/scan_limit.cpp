#include "database/quarrix_extension/scan_limit.hpp"

#include "database/quarrix_extension/index_scan.hpp"

#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_join.hpp"
#include "duckdb/planner/operator/logical_limit.hpp"

namespace duckdb {

namespace {

//! The bind data of a read_quarrix scan with a limit the plan has not placed yet, else null.
optional_ptr<QuarrixBindData> LimitedScan(LogicalOperator &op) {
	if (op.type != LogicalOperatorType::LOGICAL_GET) {
		return nullptr;
	}
	auto &get = op.Cast<LogicalGet>();
	// quarrix_search's limit is that of its ranking, which the WHERE clause follows
	if (get.function.name != "read_quarrix" || !get.bind_data) {
		return nullptr;
	}
	auto bind = dynamic_cast<QuarrixBindData *>(get.bind_data.get());
	if (!bind || bind->limit < 0 || !bind->query.empty()) {
		return nullptr;
	}
	bind->limit_checked = true;
	return bind->limit_in_plan ? nullptr : bind;
}

bool HasConditions(LogicalOperator &op, const QuarrixBindData &bind) {
	return !op.Cast<LogicalGet>().table_filters.filters.empty() || !bind.pushed_filters.empty();
}

//! What an operator does to the rows of its child `child` on their way up.
enum class RowEffect {
	//! every row goes on (perhaps changed, reordered or repeated)
	KEEPS,
	//! a condition may drop rows: a limit counts the rows above it
	MAY_REMOVE,
	//! the rows above are no longer the scan's (grouped, limited, set-combined, or only tested for a
	//! match): a limit counts the rows below it
	ENDS
};

RowEffect JoinEffect(JoinType type, idx_t child) {
	// the side whose rows the join gives out, and whether a condition may drop them
	switch (type) {
	case JoinType::INNER:
		return RowEffect::MAY_REMOVE;
	case JoinType::SEMI:
	case JoinType::ANTI:
		return child == 0 ? RowEffect::MAY_REMOVE : RowEffect::ENDS;
	case JoinType::RIGHT_SEMI:
	case JoinType::RIGHT_ANTI:
		return child == 1 ? RowEffect::MAY_REMOVE : RowEffect::ENDS;
	case JoinType::LEFT:
	case JoinType::MARK:
	case JoinType::SINGLE:
		return child == 0 ? RowEffect::KEEPS : RowEffect::ENDS;
	case JoinType::RIGHT:
		return child == 1 ? RowEffect::KEEPS : RowEffect::ENDS;
	default:
		return RowEffect::ENDS;
	}
}

RowEffect EffectOn(LogicalOperator &op, idx_t child) {
	switch (op.type) {
	case LogicalOperatorType::LOGICAL_PROJECTION:
	case LogicalOperatorType::LOGICAL_ORDER_BY:
	case LogicalOperatorType::LOGICAL_CROSS_PRODUCT:
	case LogicalOperatorType::LOGICAL_POSITIONAL_JOIN:
		return RowEffect::KEEPS;
	case LogicalOperatorType::LOGICAL_FILTER:
		return RowEffect::MAY_REMOVE;
	case LogicalOperatorType::LOGICAL_COMPARISON_JOIN:
	case LogicalOperatorType::LOGICAL_ANY_JOIN:
	case LogicalOperatorType::LOGICAL_DELIM_JOIN:
	case LogicalOperatorType::LOGICAL_ASOF_JOIN:
	case LogicalOperatorType::LOGICAL_DEPENDENT_JOIN:
		return JoinEffect(op.Cast<LogicalJoin>().join_type, child);
	default:
		return RowEffect::ENDS;
	}
}

//! An ancestor of the scan, below the nearest operator that ends the scan's rows.
struct Ancestor {
	unique_ptr<LogicalOperator> *slot;
	bool may_remove;
};

struct Placement {
	unique_ptr<LogicalOperator> *slot;
	int64_t limit;
};

void Visit(unique_ptr<LogicalOperator> &slot, vector<Ancestor> &ancestors, vector<Placement> &placements) {
	auto &op = *slot;
	if (auto bind = LimitedScan(op)) {
		// the highest ancestor that may drop a row takes the LIMIT, so that it counts rows after every
		// condition; else the scan's own conditions; else the index applies the limit itself
		optional_ptr<unique_ptr<LogicalOperator>> target;
		for (auto &ancestor : ancestors) {
			if (ancestor.may_remove) {
				target = ancestor.slot;
				break;
			}
		}
		if (!target && HasConditions(op, *bind)) {
			target = &slot;
		}
		if (target) {
			bind->limit_in_plan = true;
			placements.push_back(Placement {target.get(), bind->limit});
		}
	}
	for (idx_t i = 0; i < op.children.size(); i++) {
		const auto effect = EffectOn(op, i);
		if (effect == RowEffect::ENDS) {
			vector<Ancestor> fresh;
			Visit(op.children[i], fresh, placements);
			continue;
		}
		ancestors.push_back(Ancestor {&slot, effect == RowEffect::MAY_REMOVE});
		Visit(op.children[i], ancestors, placements);
		ancestors.pop_back();
	}
}

} // namespace

void PlaceQuarrixScanLimits(OptimizerExtensionInput &, unique_ptr<LogicalOperator> &plan) {
	if (!plan) {
		return;
	}
	vector<Ancestor> ancestors;
	vector<Placement> placements;
	Visit(plan, ancestors, placements);
	// each slot still holds its operator (or a LIMIT placed over it), so the order does not matter
	for (auto &placement : placements) {
		auto &slot = *placement.slot;
		auto limit = make_uniq<LogicalLimit>(BoundLimitNode::ConstantValue(placement.limit), BoundLimitNode());
		limit->children.push_back(std::move(slot));
		limit->ResolveOperatorTypes();
		slot = std::move(limit);
	}
}

void RegisterQuarrixScanLimits(DBConfig &config) {
	OptimizerExtension extension;
	extension.optimize_function = PlaceQuarrixScanLimits;
	config.optimizer_extensions.push_back(std::move(extension));
}

} // namespace duckdb
