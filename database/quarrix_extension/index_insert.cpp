#include "database/quarrix_extension/index_insert.hpp"

#include "duckdb/common/exception.hpp"

namespace duckdb {

PhysicalQuarrixInsert::PhysicalQuarrixInsert(PhysicalPlan &physical_plan, vector<LogicalType> types,
                                             std::string index_path_p, vector<string> column_names_p,
                                             vector<LogicalType> column_types_p, vector<string> text_fields_p,
                                             idx_t estimated_cardinality)
    : PhysicalOperator(physical_plan, TYPE, std::move(types), estimated_cardinality),
      index_path(std::move(index_path_p)), column_names(std::move(column_names_p)),
      column_types(std::move(column_types_p)), text_fields(std::move(text_fields_p)) {
}

PhysicalQuarrixInsert::~PhysicalQuarrixInsert() = default;

SourceResultType PhysicalQuarrixInsert::GetData(ExecutionContext &, DataChunk &, OperatorSourceInput &) const {
	throw NotImplementedException("INSERT into quarrix indexes is not available yet");
}

SinkResultType PhysicalQuarrixInsert::Sink(ExecutionContext &, DataChunk &, OperatorSinkInput &) const {
	throw NotImplementedException("INSERT into quarrix indexes is not available yet");
}

SinkFinalizeType PhysicalQuarrixInsert::Finalize(Pipeline &, Event &, ClientContext &,
                                                 OperatorSinkFinalizeInput &) const {
	throw NotImplementedException("INSERT into quarrix indexes is not available yet");
}

unique_ptr<LocalSinkState> PhysicalQuarrixInsert::GetLocalSinkState(ExecutionContext &) const {
	return make_uniq<LocalSinkState>();
}

unique_ptr<GlobalSinkState> PhysicalQuarrixInsert::GetGlobalSinkState(ClientContext &) const {
	throw NotImplementedException("INSERT into quarrix indexes is not available yet");
}

} // namespace duckdb
