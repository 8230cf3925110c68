#pragma once
// Import from the C Data Interface. Every import takes ownership of the structure it is given:
// the structure is marked released (its release callback set to null) whether the import
// succeeds or not, and the producer's release callback runs exactly once, when the last array
// sharing the imported memory is dropped (for schemas: before the import returns).

#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow {

Result<Field> import_field(ArrowSchema* schema);
Result<DataTypePtr> import_type(ArrowSchema* schema);
// The schema must be a struct ("+s"); its children become the fields.
Result<SchemaPtr> import_schema(ArrowSchema* schema);
// Reads the schema without taking it over: nothing of it is kept or released, and the caller may
// release it as soon as the call returns.
Result<SchemaPtr> read_schema(const ArrowSchema* schema);

// Imports `array` as an array of `type`. Buffers are used in place (copied only when they are not
// aligned for their values) and checked like any input from outside.
Result<Array> import_array(ArrowArray* array, const DataTypePtr& type);
// The array must be a struct without nulls whose children match the schema's fields.
Result<RecordBatchPtr> import_record_batch(ArrowArray* array, const SchemaPtr& schema);
// Imports both; both structures are consumed.
Result<RecordBatchPtr> import_record_batch(ArrowArray* array, ArrowSchema* schema);

}  // namespace plat::arrow
