/*
 * Finds a segment's column in two steps: the schema turns the field path into a column name, then
 * the columnar reader lists what is stored under that name and one entry is picked by type.
 * Something absent is an empty optional inside a successful result, while a failure travels as an
 * error, so callers must test both layers.
 */
#include "quarrix/src/index/fast_field_readers.hpp"

#include "quarrix/src/schema/fast_column_name.hpp"

namespace quarrix {

Result<std::optional<std::string>> FastFieldReaders::resolve_column_name(std::string_view field_path) const {
  return resolve_fast_column_name(*schema_, field_path);
}

Result<std::optional<columnar::ColumnHandle>> FastFieldReaders::column_handles(std::string_view field_path,
                                                                               columnar::ColumnType type) const {
  auto name = resolve_column_name(field_path);
  if (!name) return fail(name.error());
  if (!*name) return std::optional<columnar::ColumnHandle>();
  auto handles = columnar_->read_columns(**name);
  if (!handles) return fail(QuarrixError(handles.error()));
  // Handles under one name are told apart by type; the first match is moved out of the local list.
  for (auto& h : *handles) {
    if (h.column_type() == type) return std::optional<columnar::ColumnHandle>(std::move(h));
  }
  return std::optional<columnar::ColumnHandle>();
}

Result<std::optional<columnar::TypedColumn>> FastFieldReaders::typed_column_opt(std::string_view field_path) const {
  auto handle = column_handles(field_path, columnar::ColumnType::Str);
  if (!handle) return fail(handle.error());
  if (!*handle) return std::optional<columnar::TypedColumn>();
  auto column = columnar::TypedColumn::open(**handle);
  if (!column) return fail(QuarrixError(column.error()));
  // The opened column reports its own type, which is checked again before it is handed out as
  // strings.
  if (column->column_type() != columnar::ColumnType::Str) return std::optional<columnar::TypedColumn>();
  return std::optional<columnar::TypedColumn>(std::move(*column));
}

}  // namespace quarrix
