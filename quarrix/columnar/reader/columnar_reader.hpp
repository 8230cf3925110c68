#pragma once
// Read access to a columnar file: the footer, the column-name table, and the stored columns of a name.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrix/columnar/column_type.hpp"
#include "quarrix/common/file_slice.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"

namespace quarrix::columnar {

class ColumnHandle {
 public:
  ColumnHandle(FileSlice bytes, std::uint32_t columnar_version, ColumnType type)
      : bytes_(std::move(bytes)), columnar_version_(columnar_version), type_(type) {}
  const FileSlice& bytes_slice() const { return bytes_; }
  std::uint32_t columnar_version() const { return columnar_version_; }
  ColumnType column_type() const { return type_; }

 private:
  FileSlice bytes_;
  std::uint32_t columnar_version_;
  ColumnType type_;
};

class ColumnarReader {
 public:
  static IoResult<std::shared_ptr<const ColumnarReader>> open(const FileSlice& file);

  std::uint32_t num_docs() const { return num_rows_; }
  std::uint32_t columnar_version() const { return version_; }
  // The columns stored under exactly this name, by ascending type code.
  IoResult<std::vector<ColumnHandle>> read_columns(std::string_view name) const;
  // The columns of every JSON path below `root` (not `root` itself).
  IoResult<std::vector<ColumnHandle>> read_path_columns(std::string_view root) const;
  // Every column as (name, handle); invalid UTF-8 in names shown as U+FFFD.
  IoResult<std::vector<std::pair<std::string, ColumnHandle>>> enumerate_columns() const;

  ColumnarReader(std::shared_ptr<const sstable::SSTableDictionary> names, FileSlice data, std::uint32_t version,
                 std::uint32_t num_rows)
      : names_(std::move(names)), data_(std::move(data)), version_(version), num_rows_(num_rows) {}

 private:
  IoResult<std::vector<std::pair<std::vector<std::uint8_t>, ColumnHandle>>> stream(const sstable::Bound& lower,
                                                                                    const sstable::Bound& upper) const;
  std::shared_ptr<const sstable::SSTableDictionary> names_;
  FileSlice data_;
  std::uint32_t version_;
  std::uint32_t num_rows_;
};

}  // namespace quarrix::columnar
