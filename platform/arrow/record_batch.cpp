/*
 * Builds record batches from a schema and its columns, and compares and prints them. Both make
 * overloads end in the one with a row count, which checks everything before it constructs the
 * batch; equals and to_string then rely on there being one column per field.
 */
#include "platform/arrow/record_batch.hpp"

namespace plat::arrow {

Result<RecordBatchPtr> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns) {
  // Read before columns is moved away. A first column without an array gives 0 here, and the other
  // overload then refuses it by name.
  const std::int64_t rows = columns.empty() || columns[0].empty_handle() ? 0 : columns[0].length();
  return make(std::move(schema), std::move(columns), rows);
}

// The order of the checks matters: the schema is tested before it is used, the column count before
// fields are looked up by index, and the array handle before its type, length and null count are
// read.
Result<RecordBatchPtr> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns, std::int64_t num_rows) {
  auto refuse = [](std::string message) { return fail(std::move(message), ErrorKind::InvalidInput); };
  if (!schema) return refuse("record batch without a schema");
  if (columns.size() != schema->num_fields()) {
    return refuse("record batch has " + std::to_string(columns.size()) + " columns but its schema has " +
                  std::to_string(schema->num_fields()) + " fields");
  }
  if (num_rows < 0) return refuse("record batch with a negative row count");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& field = schema->field(i);
    const auto& column = columns[i];
    if (column.empty_handle()) return refuse("record batch column '" + field.name() + "' has no array");
    if (!column.type()->equals(*field.type())) {
      return refuse("record batch column '" + field.name() + "' has type " + column.type()->to_string() +
                    " but its field has type " + field.type()->to_string());
    }
    if (column.length() != num_rows) {
      return refuse("record batch column '" + field.name() + "' has " + std::to_string(column.length()) +
                    " rows where the batch has " + std::to_string(num_rows));
    }
    if (!field.nullable() && column.null_count() > 0) {
      return refuse("record batch column '" + field.name() + "' is not nullable but holds " +
                    std::to_string(column.null_count()) + " nulls");
    }
  }
  // The constructor is public so that make_shared can reach it, but it checks nothing itself.
  return std::make_shared<const RecordBatch>(std::move(schema), std::move(columns), num_rows);
}

bool RecordBatch::equals(const RecordBatch& other) const {
  if (num_rows_ != other.num_rows_ || !schema_->equals(*other.schema_)) return false;
  // Equal schemas have equally many fields, and make ties the column count to that, so the index
  // fits both batches.
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].equals(other.columns_[i])) return false;
  }
  return true;
}

std::string RecordBatch::to_string() const {
  std::string out = std::to_string(num_rows_) + " rows";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    out += "\n" + schema_->field(i).name() + ": " + columns_[i].to_string();
  }
  return out;
}

}  // namespace plat::arrow
