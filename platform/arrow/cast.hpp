#pragma once
// The small set of widening casts applied to columns before they are indexed: Int8/16/32 to Int64,
// UInt8/16/32 to UInt64, Float32 to Float64, an Int8 field tagged with the "arrow.bool8" extension to
// Boolean, and Timestamp in seconds, milliseconds or microseconds to nanoseconds (time zone kept).
// Nulls stay nulls; a value that does not fit the target fails naming the column.

#include <string_view>

#include "platform/arrow/array.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace plat::arrow {

// True when `field` is an Int8 field carrying the "arrow.bool8" extension name.
bool is_bool8_field(const Field& field);

// The type a column of `field` is widened to, or nullptr when it stays as it is.
DataTypePtr widened_type(const Field& field);

// `field` with its widened type (a bool8 field loses its extension keys), or `field` itself.
Field widened_field(const Field& field);

// Casts `array` (a column of `field`) to `to`, one of the pairs above. Another pair is refused
// (Unsupported: "cannot cast Utf8 to Int64 (column 'x')"); a timestamp beyond the nanosecond range
// fails (InvalidInput: "timestamp 253402300800 s in column 'x' is outside the nanosecond range (years
// 1677 to 2262)").
Result<Array> cast_array(const Array& array, const Field& field, const DataTypePtr& to);

// The batch with every column widened that needs it; the same batch when none does.
Result<RecordBatchPtr> widen_batch(const RecordBatchPtr& batch);

}  // namespace plat::arrow
