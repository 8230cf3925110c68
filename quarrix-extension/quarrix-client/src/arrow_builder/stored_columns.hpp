#pragma once
// Columns built from stored documents: one column per field of the data schema, one row per document.

#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::client {

// Each column takes the document's first value of its field (later values of the field are ignored):
// numbers, bools, dates (nanoseconds, unchanged) and bytes when the value has that kind, else null; a
// Utf8 column takes text unchanged and any other value as its compact JSON text. Errors (all
// InvalidArgument): "unknown field '{}'" for a name the index lacks, "unsupported Arrow DataType: {}"
// for a column type without a builder, "failed to build RecordBatch: {}" when Arrow refuses the batch;
// a text or byte column passing the 32-bit offset limit is an InternalError.
Result<plat::arrow::RecordBatchPtr> build_stored_columns(const Schema& index_schema,
                                                         const plat::arrow::SchemaPtr& data_schema,
                                                         const std::vector<DocumentFields>& documents);

}  // namespace quarrix::client
