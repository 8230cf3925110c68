#pragma once
// A record batch: a schema and one equally long array per field.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow {

class RecordBatch;
using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

class RecordBatch {
 public:
  // Checks that there is one column per field, that each column's type equals its field's type,
  // that all columns have the same length and that no non-nullable field holds a null. The row
  // count is the columns' length (0 without columns).
  static Result<RecordBatchPtr> make(SchemaPtr schema, std::vector<Array> columns);
  // The same with an explicit row count, which every column must have (needed for a batch
  // without columns).
  static Result<RecordBatchPtr> make(SchemaPtr schema, std::vector<Array> columns, std::int64_t num_rows);

  const SchemaPtr& schema() const { return schema_; }
  std::int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const Array& column(std::size_t i) const { return columns_.at(i); }
  const std::vector<Array>& columns() const { return columns_; }

  // Equal schemas (metadata included) and equal columns.
  bool equals(const RecordBatch& other) const;

  // The schema's field names with each column's values, one column per line.
  std::string to_string() const;

  RecordBatch(SchemaPtr schema, std::vector<Array> columns, std::int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

 private:
  SchemaPtr schema_;
  std::vector<Array> columns_;
  std::int64_t num_rows_;
};

}  // namespace plat::arrow
