#include "database/quarrix_extension/scan_limit.hpp"

#include "database/quarrix_extension/index_scan.hpp"

#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_limit.hpp"

namespace duckdb {

namespace {

//! The bind data of a read_quarrix scan whose limit is still the index's to apply, else null.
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
	if (!bind || bind->limit < 0 || bind->limit_in_plan || !bind->query.empty()) {
		return nullptr;
	}
	return bind;
}

bool HasConditions(LogicalOperator &op, const QuarrixBindData &bind) {
	return !op.Cast<LogicalGet>().table_filters.filters.empty() || !bind.pushed_filters.empty();
}

void LimitAbove(unique_ptr<LogicalOperator> &slot, QuarrixBindData &bind) {
	bind.limit_in_plan = true;
	auto limit = make_uniq<LogicalLimit>(BoundLimitNode::ConstantValue(bind.limit), BoundLimitNode());
	limit->children.push_back(std::move(slot));
	limit->ResolveOperatorTypes();
	slot = std::move(limit);
}

void Place(unique_ptr<LogicalOperator> &slot) {
	auto &op = *slot;
	if (op.type == LogicalOperatorType::LOGICAL_FILTER && op.children.size() == 1) {
		if (auto bind = LimitedScan(*op.children[0])) {
			LimitAbove(slot, *bind);
		}
	} else if (auto bind = LimitedScan(op)) {
		if (HasConditions(op, *bind)) {
			LimitAbove(slot, *bind);
		}
	}
	// a new LIMIT's child is the operator seen above, whose scan no longer counts as limited
	for (auto &child : slot->children) {
		Place(child);
	}
}

} // namespace

void PlaceQuarrixScanLimits(OptimizerExtensionInput &, unique_ptr<LogicalOperator> &plan) {
	if (plan) {
		Place(plan);
	}
}

void RegisterQuarrixScanLimits(DBConfig &config) {
	OptimizerExtension extension;
	extension.optimize_function = PlaceQuarrixScanLimits;
	config.optimizer_extensions.push_back(std::move(extension));
}

} // namespace duckdb
