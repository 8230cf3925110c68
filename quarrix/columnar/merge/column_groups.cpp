/*
 * Sorts the columns of several readers into groups that will each become one merged column.
 * Required columns are entered first, so their groups exist even when no reader has such a column;
 * then each reader's handles are moved into the slot of its position. A slot left empty means the
 * reader lacks the column.
 */
#include "quarrix/columnar/merge/column_groups.hpp"

namespace quarrix::columnar {

// The numerical types share a category, so an I64 and a U64 column of one name end up in the same
// group.
ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
    case ColumnType::Str: return ColumnTypeCategory::Str;
    case ColumnType::Bool: return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
  }
  throw std::logic_error("unknown column type");
}

// Running totals: readers with 3, 5 and 2 documents give 3, 8, 10.
std::vector<std::uint32_t> cumulative_doc_counts(const std::vector<std::shared_ptr<const ColumnarReader>>& readers) {
  std::vector<std::uint32_t> out;
  std::uint32_t sum = 0;
  for (const auto& r : readers) {
    sum += r->num_docs();
    out.push_back(sum);
  }
  return out;
}

IoResult<GroupedColumns> group_columns_for_merge(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                                 const std::vector<std::pair<std::string, ColumnType>>& required) {
  GroupedColumns groups;
  auto group_of = [&](const std::string& name, ColumnTypeCategory cat) -> ColumnGroup& {
    auto [it, inserted] = groups.try_emplace({name, cat});
    if (inserted) it->second.columns.resize(readers.size());
    return it->second;
  };
  for (const auto& [name, type] : required) {
    auto& group = group_of(name, column_type_category(type));
    // Naming a column twice with the same type is accepted; I64 and then U64 for one name is a
    // conflict, as both claim one group.
    if (!group.required_type) {
      group.required_type = type;
    } else if (*group.required_type != type) {
      return io_fail(IoError(IoErrorKind::InvalidInput,
                             "Required column conflicts with another required column of the same type category."));
    }
  }
  for (std::size_t s = 0; s < readers.size(); ++s) {
    auto columns = readers[s]->enumerate_columns();
    if (!columns) return io_fail(columns.error());
    for (auto& [name, handle] : *columns) {
      auto& group = group_of(name, column_type_category(handle.column_type()));
      group.columns[s] = std::move(handle);
    }
  }
  return groups;
}

}  // namespace quarrix::columnar
