#pragma once
// The Arrow time unit of a date field's column and the conversion of the engine's nanoseconds into it.

#include <cstdint>

#include "platform/arrow/data_type.hpp"
#include "quarrix/src/schema/field_entry.hpp"

namespace quarrix::client {

// The unit a date field is read back in: that of its precision, so a column comes back as the type it
// was written from (milli-, micro- or nanoseconds). Seconds read as nanoseconds: indexes written before
// the precision followed the column's unit hold seconds precision whatever the unit was.
plat::arrow::TimeUnit date_time_unit(const FieldEntry& entry);

// The nanoseconds of one `unit`.
std::int64_t nanos_per_time_unit(plat::arrow::TimeUnit unit);

// `nanos` in whole `unit`s, rounded towards negative infinity (the precision the index keeps is never
// finer than the unit, so nothing is cut for values it wrote).
std::int64_t nanos_to_time_unit(std::int64_t nanos, plat::arrow::TimeUnit unit);

}  // namespace quarrix::client
