#pragma once
// The fast-field (columnar) data of one segment, looked up by field path.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

class FastFieldReaders {
 public:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, std::shared_ptr<const Schema> schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  const columnar::ColumnarReader& columnar() const { return *columnar_; }

  // The column name of a field path; none when the schema lacks the field or the path does not apply.
  Result<std::optional<std::string>> resolve_column_name(std::string_view field_path) const;
  // The column of that type stored for the path, or none.
  Result<std::optional<columnar::ColumnHandle>> column_handles(std::string_view field_path,
                                                               columnar::ColumnType type) const;
  // The path's string column, or none.
  Result<std::optional<columnar::TypedColumn>> typed_column_opt(std::string_view field_path) const;

 private:
  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  std::shared_ptr<const Schema> schema_;
};

}  // namespace quarrix
