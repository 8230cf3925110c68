#pragma once
// From an Arrow schema to the index: the index schema of a new index, and the column plan that tells
// the Arrow-fed segment writer which batch column feeds which index field, and how.

#include <span>
#include <string>
#include <vector>

#include "platform/arrow/data_type.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/indexer/arrow_batch_writer.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {

// The type a column counts as: Boolean for a field tagged "arrow.bool8" (whatever its storage), Int64 for
// the narrower signed integers, UInt64 for the narrower unsigned ones, Float64 for Float32; any other
// type as it is.
plat::arrow::DataTypePtr effective_arrow_type(const plat::arrow::Field& field);

// One index field per Arrow column, of the same name, in column order (field id n is column n). A type
// without a mapping is refused (InvalidArgument, naming the type and the column). An empty or
// "-"-leading name, or a repeated one, is an internal fault: std::logic_error with the texts
// "assertion failed: is_valid_field_name(&field_name)" and "Field already exists in schema {}", which
// the entry points report as "internal panic: " and the text.
Result<Schema> arrow_schema_to_index_schema(std::span<const plat::arrow::Field> fields,
                                            const std::vector<std::string>& text_fields);

// One plan entry per Arrow column, the kind taken from the index field of the same name: a missing
// field or a facet, bytes or IP-address field is refused (InvalidArgument).
Result<std::vector<ColumnPlanEntry>> check_columnar_write_fields(std::span<const plat::arrow::Field> fields,
                                                                 const Schema& schema);

}  // namespace quarrix::client
