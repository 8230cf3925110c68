#pragma once
// The record-batch reader over several indexes, in one of two modes fixed when it is made:
// - scan: one batch reader per index, drained one index after the other, with the row limit held
//   over the whole stream;
// - search: the ranked hits of every index, already merged, paged through in rank order (at most
//   2048 a batch); each page reads the stored documents of its hits and adds their scores.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/hit_merge.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_error.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix/src/index/searcher.hpp"

namespace quarrix::client {

class MultiIndexReader {
 public:
  static constexpr std::size_t kPageSize = 2048;

  // Scan mode over `readers` (index order); `limit` bounds the rows of all of them together.
  static MultiIndexReader scan(std::vector<QuarrixBatchReader> readers, std::optional<std::uint64_t> limit,
                               plat::arrow::SchemaPtr output_schema);
  // Search mode over the ranked `hits`; `searchers` by index ordinal, the first one's schema being the
  // index schema; `data_schema` is `output_schema` without `_score`.
  static MultiIndexReader search(std::vector<Searcher> searchers, std::vector<MultiIndexHit> hits,
                                 std::optional<std::uint64_t> limit, plat::arrow::SchemaPtr output_schema,
                                 plat::arrow::SchemaPtr data_schema);

  MultiIndexReader(MultiIndexReader&&) noexcept = default;
  MultiIndexReader& operator=(MultiIndexReader&&) noexcept = default;

  // The next batch, nullptr at the end, or the failure; the cursors stay where they were on a failure,
  // so the next call retries the same reader or page. Never throws: an internal fault becomes
  // InternalError "internal panic: {}" ("unknown panic in MultiIndexReader" without a text).
  BatchResult next_batch();

  const plat::arrow::SchemaPtr& schema() const { return output_schema_; }
  bool is_search() const { return searchers_.has_value(); }
  const std::vector<MultiIndexHit>& hits() const { return hits_; }
  const std::vector<QuarrixBatchReader>& readers() const { return readers_; }
  std::optional<std::uint64_t> limit() const { return limit_; }

 private:
  MultiIndexReader() = default;
  BatchResult next_scan_batch();
  Result<plat::arrow::RecordBatchPtr> next_search_batch();

  std::optional<std::uint64_t> limit_;
  std::vector<QuarrixBatchReader> readers_;
  std::optional<std::vector<Searcher>> searchers_;
  std::vector<MultiIndexHit> hits_;
  plat::arrow::SchemaPtr output_schema_;
  plat::arrow::SchemaPtr data_schema_;
  std::size_t hit_cursor_ = 0;
  std::size_t reader_cursor_ = 0;
  std::uint64_t emitted_ = 0;
};

}  // namespace quarrix::client
