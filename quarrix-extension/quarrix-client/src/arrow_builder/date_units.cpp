/*
 * Picks a date column's Arrow unit from the field's precision and scales nanosecond counts to it
 * by integer division with a floor correction.
 */
#include "quarrix-extension/quarrix-client/src/arrow_builder/date_units.hpp"

#include <variant>

namespace quarrix::client {

namespace arrow = plat::arrow;

arrow::TimeUnit date_time_unit(const FieldEntry& entry) {
  const auto* options = std::get_if<DateOptions>(&entry.options());
  // Without date options there is no precision to follow.
  if (options == nullptr) return arrow::TimeUnit::Nanosecond;
  switch (options->precision) {
    case DatePrecision::Milliseconds: return arrow::TimeUnit::Millisecond;
    case DatePrecision::Microseconds: return arrow::TimeUnit::Microsecond;
    case DatePrecision::Seconds:
    case DatePrecision::Nanoseconds: break;
  }
  return arrow::TimeUnit::Nanosecond;
}

std::int64_t nanos_per_time_unit(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second: return 1'000'000'000;
    case arrow::TimeUnit::Millisecond: return 1'000'000;
    case arrow::TimeUnit::Microsecond: return 1'000;
    case arrow::TimeUnit::Nanosecond: break;
  }
  return 1;
}

std::int64_t nanos_to_time_unit(std::int64_t nanos, arrow::TimeUnit unit) {
  const std::int64_t per = nanos_per_time_unit(unit);
  std::int64_t q = nanos / per;
  // Division truncates towards zero, so a negative remainder means the quotient is one too high:
  // -1'500 ns in microseconds gives -1 with remainder -500, hence -2.
  if (nanos % per < 0) --q;
  return q;
}

}  // namespace quarrix::client
