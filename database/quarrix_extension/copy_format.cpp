#include "database/quarrix_extension/copy_format.hpp"

#include "duckdb/common/exception.hpp"

namespace duckdb {

namespace {

unique_ptr<FunctionData> QuarrixCopyBind(ClientContext &, CopyFunctionBindInput &, const vector<string> &,
                                         const vector<LogicalType> &) {
	throw NotImplementedException("COPY with FORMAT quarrix is not available yet");
}

} // namespace

CopyFunction MakeQuarrixCopyFunction() {
	CopyFunction function("quarrix");
	function.copy_to_bind = QuarrixCopyBind;
	function.extension = "quarrix";
	return function;
}

} // namespace duckdb
