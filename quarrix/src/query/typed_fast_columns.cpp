/*
 * Opens a segment column as a concrete C++ type. Each public function pairs a value type with its
 * column type tag and hands both to one template, which looks up the handle, opens the column and
 * takes out the typed alternative, stopping at the first step that fails.
 */
#include "quarrix/src/query/typed_fast_columns.hpp"

#include <string>

#include "quarrix/src/index/fast_field_readers.hpp"

namespace quarrix {
namespace {

// T and type must agree, or the typed extraction at the end finds nothing.
template <typename T>
Result<columnar::Column<T>> open_typed(const FastFieldReaders& readers, std::string_view field,
                                       columnar::ColumnType type) {
  const auto missing = [&] {
    return fail(QuarrixError::schema_error("Field `" + std::string(field) +
                                           "` is missing or is not configured as a fast field."));
  };
  auto handle = readers.column_handles(field, type);
  if (!handle) return fail(std::move(handle.error()));
  // A lookup can succeed and still yield no handle; that is an absent column, not a read failure.
  if (!*handle) return missing();
  auto column = columnar::TypedColumn::open(**handle);
  if (!column) return fail(QuarrixError(std::move(column.error())));
  const auto* typed = column->get_if<columnar::Column<T>>();
  if (typed == nullptr) return missing();
  // typed points into the local column, so the result is a copy that outlives it.
  return *typed;
}

}  // namespace

Result<columnar::Column<std::int64_t>> open_i64_column(const FastFieldReaders& readers, std::string_view field) {
  return open_typed<std::int64_t>(readers, field, columnar::ColumnType::I64);
}
Result<columnar::Column<std::uint64_t>> open_u64_column(const FastFieldReaders& readers, std::string_view field) {
  return open_typed<std::uint64_t>(readers, field, columnar::ColumnType::U64);
}
Result<columnar::Column<double>> open_f64_column(const FastFieldReaders& readers, std::string_view field) {
  return open_typed<double>(readers, field, columnar::ColumnType::F64);
}
Result<columnar::Column<bool>> open_bool_column(const FastFieldReaders& readers, std::string_view field) {
  return open_typed<bool>(readers, field, columnar::ColumnType::Bool);
}
Result<columnar::Column<columnar::DateTime>> open_date_column(const FastFieldReaders& readers, std::string_view field) {
  return open_typed<columnar::DateTime>(readers, field, columnar::ColumnType::DateTime);
}

}  // namespace quarrix
