#pragma once
// The batch reader of one opened index: the alive documents that match a query, as Arrow record
// batches of at most 2048 rows, segment by segment in ascending segment order and, inside a segment,
// in ascending document order. Columns come from the stored documents, or straight from the fast
// fields when every requested column is one; a search whose projection names `_score` also yields
// each row's score.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/fast_field_columns.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_error.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/query/scorer.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix::client {

class QuarrixBatchReader {
 public:
  static constexpr std::uint32_t kBatchSize = 2048;

  // A reader over every segment of `searcher`. The output schema is `schema_to_arrow` of the index
  // schema, the projection and `with_score`; scores are computed exactly when it has a `_score`
  // column. Schema and query-compilation errors are returned unchanged.
  static Result<QuarrixBatchReader> create(Searcher searcher, const Query& query,
                                           const std::optional<std::vector<std::string>>& projection,
                                           std::optional<std::uint64_t> limit, bool count_only, bool with_score);
  // The same over the reader's current searcher (kept for the reader's whole life).
  static Result<QuarrixBatchReader> create(const IndexReader& index_reader, const Query& query,
                                           const std::optional<std::vector<std::string>>& projection,
                                           std::optional<std::uint64_t> limit, bool count_only, bool with_score);

  QuarrixBatchReader(QuarrixBatchReader&&) noexcept = default;
  QuarrixBatchReader& operator=(QuarrixBatchReader&&) noexcept = default;

  // The next batch, nullptr once the stream has ended, or the failure. Never throws: an internal
  // fault becomes InternalError "internal panic: {}". An error leaves the reader where it was (rows
  // collected before a batch failed stay counted).
  BatchResult next_batch();

  // Restricts the reader to one segment and starts it there; the caller checks the ordinal against
  // `num_segments`.
  void restrict_to_segment(std::uint32_t segment_ord);

  const plat::arrow::SchemaPtr& schema() const { return output_schema_; }
  const plat::arrow::SchemaPtr& data_schema() const { return data_schema_; }
  const Searcher& searcher() const { return searcher_; }
  std::uint32_t num_segments() const { return static_cast<std::uint32_t>(searcher_.segment_readers().size()); }
  bool fast_field_mode() const { return fast_field_mode_; }
  bool scoring() const { return scoring_; }
  bool count_only() const { return count_only_; }
  std::uint64_t emitted() const { return emitted_; }
  bool done() const { return done_; }

 private:
  QuarrixBatchReader(Searcher searcher, std::unique_ptr<QueryWeight> weight, plat::arrow::SchemaPtr output_schema,
                     plat::arrow::SchemaPtr data_schema)
      : searcher_(std::move(searcher)),
        weight_(std::move(weight)),
        output_schema_(std::move(output_schema)),
        data_schema_(std::move(data_schema)) {}

  Result<plat::arrow::RecordBatchPtr> next_batch_inner();
  // Opens the scorer of the next segment with a match; false when no segment is left.
  Result<bool> open_next_scorer();
  // Collects up to `target` addresses (and scores when scoring).
  Status collect(std::uint64_t target, std::vector<DocAddress>& addresses, std::vector<float>& scores);
  Result<plat::arrow::RecordBatchPtr> build_batch(const std::vector<DocAddress>& addresses,
                                                  const std::vector<float>& scores);
  Result<plat::arrow::RecordBatchPtr> build_fast_field_columns(const std::vector<DocAddress>& addresses);
  Result<plat::arrow::RecordBatchPtr> build_stored_batch(const std::vector<DocAddress>& addresses);

  std::optional<std::uint64_t> limit_;
  std::optional<std::uint32_t> only_segment_;
  Searcher searcher_;
  std::unique_ptr<QueryWeight> weight_;
  plat::arrow::SchemaPtr output_schema_;
  plat::arrow::SchemaPtr data_schema_;
  std::uint32_t segment_cursor_ = 0;
  std::unique_ptr<Scorer> scorer_;
  // The open scorer's estimate of its matches in the current segment.
  std::uint64_t segment_hint_ = 0;
  std::uint64_t emitted_ = 0;
  bool done_ = false;
  bool count_only_ = false;
  bool fast_field_mode_ = false;
  bool scoring_ = false;
  // The fast-field columns of the segment last read in fast-field mode.
  std::optional<std::pair<std::uint32_t, FastFieldColumns>> fast_columns_;
};

// Whether every field of `data_schema` can be read from the index's fast fields: text with its fast
// option, u64, i64, f64, bool, date and bytes with their fast flag; never a JSON field or a name the
// index lacks. True for a schema without fields.
bool all_fast_fields(const Schema& schema, const plat::arrow::Schema& data_schema);

}  // namespace quarrix::client
