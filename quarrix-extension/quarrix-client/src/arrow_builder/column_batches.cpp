/*
 * Builds Arrow arrays and record batches from plain vectors: numeric and boolean columns, columns
 * of nulls, batches without columns and batches with a score column put in. Nulls are given as one
 * byte per row, which is packed into a bitmap and counted on the way; an empty vector means that
 * there are none. The numeric and boolean arrays are put together by hand as a validity buffer
 * followed by a data buffer. Errors from building a batch or a null column come back as
 * invalid-argument errors.
 */
#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"

#include <memory>

#include "platform/arrow/bitmap.hpp"
#include "platform/arrow/builders.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

// The validity bitmap of one byte per row, and its null count; nullptr when every row is valid.
arrow::BufferPtr validity_bitmap(const std::vector<std::uint8_t>& validity, std::int64_t& null_count) {
  null_count = 0;
  if (validity.empty()) return nullptr;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(arrow::bits::bytes_for(static_cast<std::int64_t>(validity.size()))), 0);
  for (std::size_t i = 0; i < validity.size(); ++i) {
    if (validity[i] != 0) {
      // Bits are filled from the lowest up: row 10 is bit 2 of byte 1.
      bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1U << (i & 7)));
    } else {
      ++null_count;
    }
  }
  // In Arrow a missing bitmap means that every row is valid, so the packed bits are dropped.
  if (null_count == 0) return nullptr;
  return arrow::Buffer::from_vector(std::move(bits));
}

}  // namespace

// Leaves the layout to the type's own builder, so it is not bound to the fixed-width types handled
// below. A length of 0 gives an empty array.
Result<arrow::Array> null_array(const arrow::DataTypePtr& type, std::int64_t length) {
  auto builder = arrow::make_builder(type);
  builder->reserve(length);
  for (std::int64_t i = 0; i < length; ++i) builder->append_null();
  auto array = builder->finish();
  if (!array) return fail(QuarrixError::invalid_argument(array.error().chain()));
  return *array;
}

Result<arrow::RecordBatchPtr> build_null_batch(const arrow::SchemaPtr& schema, std::int64_t rows) {
  std::vector<arrow::Array> columns;
  columns.reserve(schema->num_fields());
  for (const arrow::Field& field : schema->fields()) {
    auto column = null_array(field.type(), rows);
    if (!column) {
      return fail(QuarrixError::invalid_argument("failed to build null RecordBatch: " + column.error().message()));
    }
    columns.push_back(std::move(*column));
  }
  auto batch = arrow::RecordBatch::make(schema, std::move(columns), rows);
  if (!batch) return fail(QuarrixError::invalid_argument("failed to build null RecordBatch: " + batch.error().chain()));
  return *batch;
}

// Without columns there is no array to take a length from, so `rows` is what gives the batch its
// row count.
Result<arrow::RecordBatchPtr> build_empty_batch(const arrow::SchemaPtr& schema, std::int64_t rows) {
  auto batch = arrow::RecordBatch::make(schema, {}, rows);
  if (!batch) return fail(QuarrixError::invalid_argument("empty batch: " + batch.error().chain()));
  return *batch;
}

// Copies the scores, because the array takes over a vector of its own while the span only borrows.
// The empty validity marks every score as present.
arrow::Array score_array(std::span<const float> scores) {
  return fixed_width_array<float>(arrow::float32(), std::vector<float>(scores.begin(), scores.end()), {});
}

// The output schema sets the order. The score goes where its field stands, and the other fields
// take the batch's columns by position, not by name: for the fields a, score, b and a batch of x,
// y the result is x, score, y. Batch columns beyond those the schema asks for are not carried
// over. The row count is the number of scores, so there must be one for each row.
Result<arrow::RecordBatchPtr> append_score_column(const arrow::RecordBatch& batch, std::span<const float> scores,
                                                  const arrow::SchemaPtr& output_schema) {
  const arrow::Array score = score_array(scores);
  std::vector<arrow::Array> columns;
  columns.reserve(output_schema->num_fields());
  std::size_t next = 0;
  for (const arrow::Field& field : output_schema->fields()) {
    if (field.name() == kScoreColumn) {
      columns.push_back(score);
    } else if (next < batch.num_columns()) {
      columns.push_back(batch.column(next++));
    } else {
      return fail(QuarrixError::invalid_argument("failed to append _score: the batch has " +
                                                 std::to_string(batch.num_columns()) + " columns, fewer than " +
                                                 "the output schema needs"));
    }
  }
  auto out = arrow::RecordBatch::make(output_schema, std::move(columns), static_cast<std::int64_t>(scores.size()));
  if (!out) return fail(QuarrixError::invalid_argument("failed to append _score: " + out.error().chain()));
  return *out;
}

// `validity` must be empty or hold one byte per value. The values are taken by value, so a caller
// that moves its vector in avoids a copy.
template <typename T>
arrow::Array fixed_width_array(const arrow::DataTypePtr& type, std::vector<T> values,
                               const std::vector<std::uint8_t>& validity) {
  auto data = std::make_shared<arrow::ArrayData>();
  data->type = type;
  data->length = static_cast<std::int64_t>(values.size());
  auto bitmap = validity_bitmap(validity, data->null_count);
  // The values' own storage becomes the buffer: no copy.
  auto owned = std::make_shared<const std::vector<T>>(std::move(values));
  // The shared pointer is handed over with the address, so that the vector lives as long as the
  // buffer that points into it.
  auto buffer = arrow::Buffer::wrap(reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size() * sizeof(T),
                                    owned);
  data->buffers = {std::move(bitmap), std::move(buffer)};
  return arrow::Array(std::move(data));
}

// The template's body stands in this source file, so other files can link only against the types
// instantiated here. A further value type needs a line of its own.
template arrow::Array fixed_width_array<std::uint64_t>(const arrow::DataTypePtr&, std::vector<std::uint64_t>,
                                                       const std::vector<std::uint8_t>&);
template arrow::Array fixed_width_array<std::int64_t>(const arrow::DataTypePtr&, std::vector<std::int64_t>,
                                                      const std::vector<std::uint8_t>&);
template arrow::Array fixed_width_array<double>(const arrow::DataTypePtr&, std::vector<double>,
                                                const std::vector<std::uint8_t>&);
template arrow::Array fixed_width_array<float>(const arrow::DataTypePtr&, std::vector<float>,
                                               const std::vector<std::uint8_t>&);

// Unlike the numeric arrays, this one packs its values into bits as well, so they are copied. Any
// byte other than 0 counts as true, and nine values take two bytes.
arrow::Array boolean_array(const std::vector<std::uint8_t>& values, const std::vector<std::uint8_t>& validity) {
  auto data = std::make_shared<arrow::ArrayData>();
  data->type = arrow::boolean();
  data->length = static_cast<std::int64_t>(values.size());
  auto bitmap = validity_bitmap(validity, data->null_count);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(arrow::bits::bytes_for(data->length)), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0) bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1U << (i & 7)));
  }
  data->buffers = {std::move(bitmap), arrow::Buffer::from_vector(std::move(bits))};
  return arrow::Array(std::move(data));
}

}  // namespace quarrix::client
