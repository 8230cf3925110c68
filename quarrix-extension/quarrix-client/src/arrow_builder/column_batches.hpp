#pragma once
// Record batches of index results, built column by column: columns of nulls (count-only results), the
// `_score` column put in its place, and the shared pieces of the stored and fast-field columns.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// The name of the score column of search results.
inline constexpr const char* kScoreColumn = "_score";

// `rows` rows in which every field of `schema` is a column of nulls of the field's type; the row
// count is given explicitly, so a schema without fields carries it too. InvalidArgument
// "failed to build null RecordBatch: {}" when the Arrow layer refuses the batch.
Result<plat::arrow::RecordBatchPtr> build_null_batch(const plat::arrow::SchemaPtr& schema, std::int64_t rows);

// A batch without columns that still carries its row count (InvalidArgument "empty batch: {}").
Result<plat::arrow::RecordBatchPtr> build_empty_batch(const plat::arrow::SchemaPtr& schema, std::int64_t rows);

// The final batch over `output_schema`: every field named `_score` takes the scores, every other field
// the next column of `batch`, in order. InvalidArgument "failed to append _score: {}" when the Arrow
// layer refuses it.
Result<plat::arrow::RecordBatchPtr> append_score_column(const plat::arrow::RecordBatch& batch,
                                                        std::span<const float> scores,
                                                        const plat::arrow::SchemaPtr& output_schema);

// A Float32 array of the scores, without nulls.
plat::arrow::Array score_array(std::span<const float> scores);

// A column of `length` nulls of `type`.
Result<plat::arrow::Array> null_array(const plat::arrow::DataTypePtr& type, std::int64_t length);

// A fixed-width array over `values`; `validity` (one byte per row, 0 for null) may be empty for no nulls.
template <typename T>
plat::arrow::Array fixed_width_array(const plat::arrow::DataTypePtr& type, std::vector<T> values,
                                     const std::vector<std::uint8_t>& validity);

// A Boolean array from one byte per value and one byte per row of validity (empty for no nulls).
plat::arrow::Array boolean_array(const std::vector<std::uint8_t>& values, const std::vector<std::uint8_t>& validity);

}  // namespace quarrix::client
