#pragma once
// A segment's fast-field column of one value type, by field name, with one error when it is absent.

#include <cstdint>
#include <string_view>

#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

class FastFieldReaders;

// SchemaError "Field `<name>` is missing or is not configured as a fast field." when the segment holds
// no column of that name and type; IoError when the column cannot be read.
Result<columnar::Column<std::int64_t>> open_i64_column(const FastFieldReaders& readers, std::string_view field);
Result<columnar::Column<std::uint64_t>> open_u64_column(const FastFieldReaders& readers, std::string_view field);
Result<columnar::Column<double>> open_f64_column(const FastFieldReaders& readers, std::string_view field);
Result<columnar::Column<bool>> open_bool_column(const FastFieldReaders& readers, std::string_view field);
Result<columnar::Column<columnar::DateTime>> open_date_column(const FastFieldReaders& readers, std::string_view field);

}  // namespace quarrix
