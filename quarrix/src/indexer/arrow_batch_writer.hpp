#pragma once
// Adding whole Arrow record batches to a segment writer: column by column, reading the Arrow buffers
// directly. Row r of a batch becomes document max_doc() + r of the segment.

#include <cstdint>
#include <span>

#include "platform/arrow/record_batch.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix {

// How one column of a batch is written; the codes are part of the plan the hot writer keeps.
enum class ColumnKind : std::uint8_t {
  DateNanos = 0,      // date field: Timestamp of any unit and time zone
  U64 = 1,            // u64 field: UInt8/16/32/64
  I64 = 2,            // i64 field: Int8/16/32/64
  F64 = 3,            // f64 field: Float32/64
  Bool = 4,           // bool field: Boolean
  StringIndexed = 5,  // text field without indexing options or with the "raw" tokenizer: Utf8
  TextTokenized = 6,  // any other text field: Utf8
  JSON = 7,           // JSON object field: Utf8 holding the text of one JSON object (null: no object)
};

// One column of the plan: which batch column feeds which schema field, and how.
struct ColumnPlanEntry {
  std::uint64_t column_index = 0;
  std::uint32_t field_id = 0;
  ColumnKind kind = ColumnKind::U64;
  friend bool operator==(const ColumnPlanEntry&, const ColumnPlanEntry&) = default;
};

// Adds every row of `batch` to `writer` as one new document each, following `plan`. Every column is
// type-checked (and timestamps range-checked, JSON text read) before anything is recorded: a refused
// batch leaves the writer untouched. A JSON row that is not one object, or repeats a key in an object at
// any level, refuses the batch naming the column and the row. A failure after that point marks the writer failed (SegmentWriter::failed()); it
// then refuses further documents, batches and finishing.
Status write_record_batch(SegmentWriter& writer, const plat::arrow::RecordBatch& batch,
                          std::span<const ColumnPlanEntry> plan);

}  // namespace quarrix
