// INSERT into an attached index table: the rows go to the index client's hot writer, and the
// statement answers one row with the count.
#pragma once

#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb/execution/physical_operator.hpp"

#include <string>
#include <vector>

namespace duckdb {

class PhysicalQuarrixInsert : public PhysicalOperator {
public:
	static constexpr const PhysicalOperatorType TYPE = PhysicalOperatorType::EXTENSION;

	PhysicalQuarrixInsert(PhysicalPlan &physical_plan, vector<LogicalType> types, SqlPath location,
	                      vector<string> column_names, vector<LogicalType> column_types, vector<string> text_fields,
	                      idx_t estimated_cardinality);
	~PhysicalQuarrixInsert() override;

	//! the attached index, checked again as the statement starts writing
	SqlPath location;
	vector<string> column_names;
	vector<LogicalType> column_types;
	vector<string> text_fields;

	// source: the count row
	SourceResultType GetData(ExecutionContext &context, DataChunk &chunk, OperatorSourceInput &input) const override;
	bool IsSource() const override {
		return true;
	}
	// sink: the hot writer
	SinkResultType Sink(ExecutionContext &context, DataChunk &chunk, OperatorSinkInput &input) const override;
	SinkFinalizeType Finalize(Pipeline &pipeline, Event &event, ClientContext &context,
	                          OperatorSinkFinalizeInput &input) const override;
	unique_ptr<LocalSinkState> GetLocalSinkState(ExecutionContext &context) const override;
	unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext &context) const override;
	bool IsSink() const override {
		return true;
	}
};

} // namespace duckdb
