#pragma once
// The columns of several columnars gathered by (name, type category): one group per merged column.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrix/columnar/column_type.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"

namespace quarrix::columnar {

enum class ColumnTypeCategory : std::uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };

ColumnTypeCategory column_type_category(ColumnType type);

struct ColumnGroup {
  std::optional<ColumnType> required_type;
  // One slot per segment.
  std::vector<std::optional<ColumnHandle>> columns;
};

// Ordered by name bytes, then category; the same order as the column keys of the merged file.
using GroupedColumns = std::map<std::pair<std::string, ColumnTypeCategory>, ColumnGroup>;

std::vector<std::uint32_t> cumulative_doc_counts(const std::vector<std::shared_ptr<const ColumnarReader>>& readers);

IoResult<GroupedColumns> group_columns_for_merge(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                                 const std::vector<std::pair<std::string, ColumnType>>& required);

}  // namespace quarrix::columnar
