#include "database/quarrix_extension/scan_limit.hpp"

#include "database/quarrix_extension/index_scan.hpp"
#include "database/quarrix_extension/join_partners.hpp"

#include "duckdb/common/enums/logical_operator_type.hpp"
#include "duckdb/planner/column_binding_map.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/operator/logical_any_join.hpp"
#include "duckdb/planner/operator/logical_comparison_join.hpp"
#include "duckdb/planner/operator/logical_cteref.hpp"
#include "duckdb/planner/operator/logical_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_limit.hpp"
#include "duckdb/planner/operator/logical_materialized_cte.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"

#include <set>

namespace duckdb {

namespace {

//! The bind data of a read_quarrix scan with a limit, else null (quarrix_search's limit is that of its
//! ranking, which the WHERE clause follows).
optional_ptr<QuarrixBindData> LimitedScanBind(LogicalOperator &op) {
	if (op.type != LogicalOperatorType::LOGICAL_GET) {
		return nullptr;
	}
	auto &get = op.Cast<LogicalGet>();
	if (get.function.name != "read_quarrix" || !get.bind_data) {
		return nullptr;
	}
	auto bind = dynamic_cast<QuarrixBindData *>(get.bind_data.get());
	if (!bind || bind->limit < 0 || !bind->query.empty()) {
		return nullptr;
	}
	return bind;
}

//! Whether `op` or an operator below it is a limited scan, or a read of one of `limited_ctes`.
bool HoldsLimitedScan(LogicalOperator &op, const std::set<idx_t> &limited_ctes) {
	if (LimitedScanBind(op) ||
	    (op.type == LogicalOperatorType::LOGICAL_CTE_REF && limited_ctes.count(op.Cast<LogicalCTERef>().cte_index))) {
		return true;
	}
	for (auto &child : op.children) {
		if (HoldsLimitedScan(*child, limited_ctes)) {
			return true;
		}
	}
	return false;
}

//! Refuses a limited scan, or a read of a CTE that holds one, inside the subquery side of a dependent
//! join (decorrelated, but not yet turned into a plain join by the optimizers). `limited_ctes`: the
//! CTEs met so far whose definition holds a limited scan.
void RefuseInsideCorrelatedSubqueries(LogicalOperator &op, bool correlated, std::set<idx_t> &limited_ctes) {
	if (correlated && (LimitedScanBind(op) || (op.type == LogicalOperatorType::LOGICAL_CTE_REF &&
	                                           limited_ctes.count(op.Cast<LogicalCTERef>().cte_index)))) {
		throw ScanLimitRefusal("inside a correlated subquery or LATERAL join, which would need one limit per outer "
		                       "row");
	}
	if (op.type == LogicalOperatorType::LOGICAL_MATERIALIZED_CTE && HoldsLimitedScan(*op.children[0], {})) {
		limited_ctes.insert(op.Cast<LogicalMaterializedCTE>().table_index);
	}
	for (idx_t i = 0; i < op.children.size(); i++) {
		// a dependent join's second child is the subquery it runs per row of the first
		const bool subquery_side = i == 1 && (op.type == LogicalOperatorType::LOGICAL_DELIM_JOIN ||
		                                      op.type == LogicalOperatorType::LOGICAL_DEPENDENT_JOIN);
		RefuseInsideCorrelatedSubqueries(*op.children[i], correlated || subquery_side, limited_ctes);
	}
}

idx_t CountReads(LogicalOperator &op, idx_t cte_index) {
	idx_t reads = op.type == LogicalOperatorType::LOGICAL_CTE_REF && op.Cast<LogicalCTERef>().cte_index == cte_index;
	for (auto &child : op.children) {
		reads += CountReads(*child, cte_index);
	}
	return reads;
}

//! A CTE whose query holds a limited scan (or reads such a CTE) and that is read more than once is
//! computed once, whatever its MATERIALIZED hint: inlined, each read would be a scan of its own, with k
//! rows of its own.
void MaterializeLimitedCTEsReadTwice(LogicalOperator &op, std::set<idx_t> &limited_ctes) {
	if (op.type == LogicalOperatorType::LOGICAL_MATERIALIZED_CTE) {
		auto &cte = op.Cast<LogicalMaterializedCTE>();
		if (HoldsLimitedScan(*op.children[0], limited_ctes)) {
			limited_ctes.insert(cte.table_index);
			if (CountReads(*op.children[1], cte.table_index) > 1) {
				cte.materialize = CTEMaterialize::CTE_MATERIALIZE_ALWAYS;
			}
		}
	}
	for (auto &child : op.children) {
		MaterializeLimitedCTEsReadTwice(*child, limited_ctes);
	}
}

//! What an operator does to the rows of its child `child` (which hold the scan's rows) on their way up.
enum class RowEffect {
	//! each row goes on once (perhaps changed or reordered)
	KEEPS,
	//! each row goes on at most once: a condition may drop it
	MAY_DROP,
	//! the rows above are no longer the scan's rows one for one (grouped, windowed, limited, sampled,
	//! combined with other rows, paired with several, only tested for a match, or taken by the statement)
	ENDS,
	//! nothing known: the limit cannot be counted
	UNKNOWN
};

RowEffect JoinEffect(LogicalOperator &op, JoinType type, idx_t child) {
	switch (type) {
	case JoinType::SEMI:
	case JoinType::ANTI:
		return child == 0 ? RowEffect::MAY_DROP : RowEffect::ENDS;
	case JoinType::RIGHT_SEMI:
	case JoinType::RIGHT_ANTI:
		return child == 1 ? RowEffect::MAY_DROP : RowEffect::ENDS;
	case JoinType::MARK:
	case JoinType::SINGLE:
		return child == 0 ? RowEffect::KEEPS : RowEffect::ENDS;
	case JoinType::INNER:
		return AtMostOnePartner(op, child) ? RowEffect::MAY_DROP : RowEffect::ENDS;
	case JoinType::LEFT:
		return child == 0 && AtMostOnePartner(op, child) ? RowEffect::KEEPS : RowEffect::ENDS;
	case JoinType::RIGHT:
		return child == 1 && AtMostOnePartner(op, child) ? RowEffect::KEEPS : RowEffect::ENDS;
	case JoinType::OUTER:
		return RowEffect::ENDS;
	default:
		return RowEffect::UNKNOWN;
	}
}

RowEffect EffectOn(LogicalOperator &op, idx_t child) {
	switch (op.type) {
	case LogicalOperatorType::LOGICAL_PROJECTION:
	case LogicalOperatorType::LOGICAL_ORDER_BY:
		return RowEffect::KEEPS;
	case LogicalOperatorType::LOGICAL_FILTER:
		return RowEffect::MAY_DROP;
	case LogicalOperatorType::LOGICAL_MATERIALIZED_CTE:
		// the second child is the query that reads the CTE; the first is computed once for all its reads
		return child == 1 ? RowEffect::KEEPS : RowEffect::ENDS;
	case LogicalOperatorType::LOGICAL_CROSS_PRODUCT:
		return AtMostOneRow(*op.children[1 - child]) ? RowEffect::MAY_DROP : RowEffect::ENDS;
	case LogicalOperatorType::LOGICAL_COMPARISON_JOIN:
	case LogicalOperatorType::LOGICAL_DELIM_JOIN:
	case LogicalOperatorType::LOGICAL_ANY_JOIN:
		return JoinEffect(op, op.Cast<LogicalJoin>().join_type, child);
	case LogicalOperatorType::LOGICAL_ASOF_JOIN:
	case LogicalOperatorType::LOGICAL_POSITIONAL_JOIN:
	case LogicalOperatorType::LOGICAL_AGGREGATE_AND_GROUP_BY:
	case LogicalOperatorType::LOGICAL_DISTINCT:
	case LogicalOperatorType::LOGICAL_WINDOW:
	case LogicalOperatorType::LOGICAL_UNNEST:
	case LogicalOperatorType::LOGICAL_PIVOT:
	case LogicalOperatorType::LOGICAL_LIMIT:
	case LogicalOperatorType::LOGICAL_TOP_N:
	case LogicalOperatorType::LOGICAL_SAMPLE:
	case LogicalOperatorType::LOGICAL_UNION:
	case LogicalOperatorType::LOGICAL_EXCEPT:
	case LogicalOperatorType::LOGICAL_INTERSECT:
	case LogicalOperatorType::LOGICAL_RECURSIVE_CTE:
	// statements that take the query's rows
	case LogicalOperatorType::LOGICAL_INSERT:
	case LogicalOperatorType::LOGICAL_DELETE:
	case LogicalOperatorType::LOGICAL_UPDATE:
	case LogicalOperatorType::LOGICAL_MERGE_INTO:
	case LogicalOperatorType::LOGICAL_CREATE_TABLE:
	case LogicalOperatorType::LOGICAL_CREATE_INDEX:
	case LogicalOperatorType::LOGICAL_COPY_TO_FILE:
	case LogicalOperatorType::LOGICAL_EXPLAIN:
		return RowEffect::ENDS;
	default:
		return RowEffect::UNKNOWN;
	}
}

bool IsJoin(LogicalOperatorType type) {
	switch (type) {
	case LogicalOperatorType::LOGICAL_COMPARISON_JOIN:
	case LogicalOperatorType::LOGICAL_DELIM_JOIN:
	case LogicalOperatorType::LOGICAL_ANY_JOIN:
	case LogicalOperatorType::LOGICAL_ASOF_JOIN:
	case LogicalOperatorType::LOGICAL_CROSS_PRODUCT:
	case LogicalOperatorType::LOGICAL_POSITIONAL_JOIN:
		return true;
	default:
		return false;
	}
}

//! The join gives out the rows of child `child` (perhaps paired or with a mark), not only tests them.
bool KeepsRowsOf(LogicalOperator &op, idx_t child) {
	if (op.type == LogicalOperatorType::LOGICAL_CROSS_PRODUCT ||
	    op.type == LogicalOperatorType::LOGICAL_POSITIONAL_JOIN) {
		return true;
	}
	switch (op.Cast<LogicalJoin>().join_type) {
	case JoinType::SEMI:
	case JoinType::ANTI:
	case JoinType::MARK:
	case JoinType::SINGLE:
		return child == 0;
	case JoinType::RIGHT_SEMI:
	case JoinType::RIGHT_ANTI:
		return child == 1;
	default:
		return true;
	}
}

//! The expression reads columns, all of them in `columns`.
bool ReadsOnly(const Expression &expression, const column_binding_set_t &columns) {
	bool reads = false;
	bool only = true;
	ExpressionIterator::VisitExpression<BoundColumnRefExpression>(expression,
	                                                              [&](const BoundColumnRefExpression &column) {
		                                                              if (column.depth != 0) {
			                                                              return;
		                                                              }
		                                                              reads = true;
		                                                              only = only && columns.count(column.binding);
	                                                              });
	return reads && only;
}

//! The conditions of a subquery join (semi, anti, mark) on the side whose rows it gives out.
vector<reference<Expression>> TestedSide(LogicalOperator &op, idx_t child) {
	vector<reference<Expression>> tested;
	if (op.type == LogicalOperatorType::LOGICAL_ANY_JOIN) {
		tested.push_back(*op.Cast<LogicalAnyJoin>().condition);
		return tested;
	}
	if (op.type != LogicalOperatorType::LOGICAL_COMPARISON_JOIN &&
	    op.type != LogicalOperatorType::LOGICAL_DELIM_JOIN) {
		return tested;
	}
	switch (op.Cast<LogicalJoin>().join_type) {
	case JoinType::SEMI:
	case JoinType::ANTI:
	case JoinType::MARK:
	case JoinType::RIGHT_SEMI:
	case JoinType::RIGHT_ANTI:
		for (auto &condition : op.Cast<LogicalComparisonJoin>().conditions) {
			tested.push_back(child == 0 ? *condition.left : *condition.right);
		}
		return tested;
	default:
		return tested;
	}
}

//! One operator on the way from the plan's root down to a scan: its slot and the child taken.
struct Step {
	unique_ptr<LogicalOperator> *slot;
	idx_t child;
};

//! The scan's rows ended at join `path[end]`, which the limit counts before. A condition above it in
//! the same query that reads only the scan's columns (a WHERE condition on the call, which the limit
//! should count, that the optimizer could not place below the join) refuses the statement.
void RefuseConditionsLeftAboveJoin(const vector<Step> &path, idx_t end) {
	auto &join = **path[end].slot;
	if (!IsJoin(join.type) || !KeepsRowsOf(join, path[end].child)) {
		return;
	}
	column_binding_set_t scan_columns;
	for (auto &binding : join.children[path[end].child]->GetColumnBindings()) {
		scan_columns.insert(binding);
	}
	for (idx_t i = end; i-- > 0;) {
		auto &op = **path[i].slot;
		const idx_t child = path[i].child;
		if (op.type == LogicalOperatorType::LOGICAL_PROJECTION) {
			auto &projection = op.Cast<LogicalProjection>();
			column_binding_set_t projected;
			for (idx_t column = 0; column < projection.expressions.size(); column++) {
				if (ReadsOnly(*projection.expressions[column], scan_columns)) {
					projected.insert(ColumnBinding(projection.table_index, column));
				}
			}
			scan_columns = std::move(projected);
			continue;
		}
		if (op.type == LogicalOperatorType::LOGICAL_ORDER_BY) {
			continue;
		}
		if (op.type == LogicalOperatorType::LOGICAL_FILTER) {
			for (auto &expression : op.expressions) {
				if (ReadsOnly(*expression, scan_columns)) {
					throw ScanLimitRefusal("with a condition on its columns that the engine applies after a join");
				}
			}
			continue;
		}
		if (!IsJoin(op.type) || !KeepsRowsOf(op, child)) {
			return;
		}
		for (auto &expression : TestedSide(op, child)) {
			if (ReadsOnly(expression.get(), scan_columns)) {
				throw ScanLimitRefusal("with a subquery condition on its columns that the engine applies after a join");
			}
		}
	}
}

//! Where a LIMIT goes: above the operator in `slot`.
struct Placement {
	unique_ptr<LogicalOperator> *slot;
	int64_t limit;
};

void PlaceLimitOf(const vector<Step> &path, unique_ptr<LogicalOperator> &scan_slot, QuarrixBindData &bind,
                  vector<Placement> &placements) {
	// the highest operator that may drop a row before the rows end takes the LIMIT
	unique_ptr<LogicalOperator> *target = nullptr;
	for (idx_t i = path.size(); i-- > 0;) {
		auto &op = **path[i].slot;
		const auto effect = EffectOn(op, path[i].child);
		if (effect == RowEffect::UNKNOWN) {
			throw ScanLimitRefusal("below an operator it cannot count through (" + LogicalOperatorToString(op.type) +
			                       ")");
		}
		if (effect == RowEffect::ENDS) {
			RefuseConditionsLeftAboveJoin(path, i);
			break;
		}
		if (effect == RowEffect::MAY_DROP) {
			target = path[i].slot;
		}
	}
	// else the scan's own conditions; else the index applies the limit itself
	auto &get = scan_slot->Cast<LogicalGet>();
	if (!target && (!get.table_filters.filters.empty() || !bind.pushed_filters.empty())) {
		target = &scan_slot;
	}
	if (target) {
		bind.limit_in_plan = true;
		placements.push_back(Placement {target, bind.limit});
	}
}

void Visit(unique_ptr<LogicalOperator> &slot, vector<Step> &path, vector<Placement> &placements) {
	auto &op = *slot;
	if (auto bind = LimitedScanBind(op)) {
		bind->limit_checked = true;
		if (!bind->limit_in_plan) {
			PlaceLimitOf(path, slot, *bind, placements);
		}
	}
	for (idx_t i = 0; i < op.children.size(); i++) {
		path.push_back(Step {&slot, i});
		Visit(op.children[i], path, placements);
		path.pop_back();
	}
}

} // namespace

InvalidInputException ScanLimitRefusal(const std::string &reason) {
	return InvalidInputException("read_quarrix(path, limit) cannot count its limit %s; use a LIMIT clause instead",
	                             reason);
}

void RefuseCorrelatedScanLimits(OptimizerExtensionInput &, unique_ptr<LogicalOperator> &plan) {
	if (plan) {
		std::set<idx_t> limited_ctes;
		RefuseInsideCorrelatedSubqueries(*plan, false, limited_ctes);
		std::set<idx_t> holding_limited_scans;
		MaterializeLimitedCTEsReadTwice(*plan, holding_limited_scans);
	}
}

void PlaceQuarrixScanLimits(OptimizerExtensionInput &, unique_ptr<LogicalOperator> &plan) {
	if (!plan) {
		return;
	}
	vector<Step> path;
	vector<Placement> placements;
	Visit(plan, path, placements);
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
	extension.pre_optimize_function = RefuseCorrelatedScanLimits;
	extension.optimize_function = PlaceQuarrixScanLimits;
	config.optimizer_extensions.push_back(std::move(extension));
}

} // namespace duckdb
