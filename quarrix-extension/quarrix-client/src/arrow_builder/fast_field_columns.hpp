#pragma once
// Columns read straight from a segment's fast fields: one typed Arrow column per field of the data
// schema, one row per document, no stored document touched.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {

// The opened fast-field columns of one segment for one data schema; opened once per segment and
// used for every batch of that segment. The column of a field follows its index type: text Utf8
// (term ordinals through the column's dictionary), bytes Binary (likewise), u64 UInt64, i64 Int64,
// f64 Float64, bool Boolean, date Timestamp(ns). A document without a value, or with an ordinal the
// dictionary lacks, or text that is not UTF-8, gives a null; a document with several values shows
// the first.
class FastFieldColumns {
 public:
  // Errors (InvalidArgument): "unknown field '{}'", "fast field <type> '{}': {}" when a column
  // cannot be opened, "unsupported fast field type for '{}'" for facet, JSON and IP-address fields.
  // `expected_rows` is how many rows the caller expects to read from this segment (0: unknown); a
  // text or bytes column reads its whole dictionary at once when that is a fair share of its terms.
  static Result<FastFieldColumns> open(const Schema& index_schema, plat::arrow::SchemaPtr data_schema,
                                       const SegmentReader& segment, std::uint64_t expected_rows = 0);

  // The batch of the documents (ascending ids of this segment). A failing dictionary read fails the
  // batch with that I/O error; InvalidArgument "failed to build fast field RecordBatch: {}" when
  // Arrow refuses the batch.
  Result<plat::arrow::RecordBatchPtr> build(std::span<const DocId> docs) const;

  // A dictionary's terms held in memory, by ordinal: read once the lookups of a scan come to a fair
  // share of the terms, so that a long scan costs one pass over the dictionary instead of a block
  // decode per row.
  struct DecodedTerms {
    std::vector<std::uint64_t> ends;  // end of each term's bytes
    std::string bytes;
    std::vector<std::uint8_t> utf8;  // 1 when the term is valid UTF-8
  };

  struct Opened {
    std::string name;
    // Absent column: nulls only.
    std::variant<std::monostate, columnar::Column<std::uint64_t>, columnar::Column<std::int64_t>,
                 columnar::Column<double>, columnar::Column<bool>, columnar::Column<columnar::DateTime>,
                 columnar::DictionaryColumn>
        column;
    plat::arrow::DataTypePtr type;
    // Dictionary columns only: the terms once decoded, and the lookups made before.
    mutable std::shared_ptr<const DecodedTerms> decoded;
    mutable std::uint64_t lookups = 0;
  };

 private:
  FastFieldColumns(plat::arrow::SchemaPtr data_schema, std::vector<Opened> columns, std::uint64_t expected_rows)
      : data_schema_(std::move(data_schema)), columns_(std::move(columns)), expected_rows_(expected_rows) {}

  plat::arrow::SchemaPtr data_schema_;
  std::vector<Opened> columns_;
  std::uint64_t expected_rows_ = 0;
};

// One batch over addresses of one segment (the first address names it): the columns opened for this
// call alone. An empty list gives a batch of 0 rows.
Result<plat::arrow::RecordBatchPtr> build_fast_field_batch(const Schema& index_schema,
                                                           const plat::arrow::SchemaPtr& data_schema,
                                                           const Searcher& searcher,
                                                           std::span<const DocAddress> addresses);

}  // namespace quarrix::client
