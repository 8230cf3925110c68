/*
 * Serves one batch stream over several indexes, either by draining per-index readers or by paging
 * through ranked hits. The factory used decides the mode, which next_batch tests on each call. A
 * scan forwards the batches of the current reader and trims the one that crosses the limit. A
 * search loads a page of hits in address order, puts the documents back in rank order and adds
 * scores if the output schema has that column.
 */
#include "quarrix-extension/quarrix-client/src/stream/multi_index_reader.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/stored_columns.hpp"
#include "quarrix-extension/quarrix-client/src/stream/stored_documents.hpp"

namespace quarrix::client {
namespace {

// The first `rows` rows of `batch`.
Result<plat::arrow::RecordBatchPtr> cut_batch(const plat::arrow::RecordBatch& batch, std::int64_t rows) {
  // The row count is passed on its own, so a batch without columns can be cut too.
  std::vector<plat::arrow::Array> columns;
  columns.reserve(batch.num_columns());
  for (const auto& column : batch.columns()) columns.push_back(column.slice(0, rows));
  auto cut = plat::arrow::RecordBatch::make(batch.schema(), std::move(columns), rows);
  if (!cut) return fail(QuarrixError::invalid_argument("failed to cut RecordBatch: " + cut.error().message()));
  return std::move(*cut);
}

}  // namespace

MultiIndexReader MultiIndexReader::scan(std::vector<QuarrixBatchReader> readers, std::optional<std::uint64_t> limit,
                                        plat::arrow::SchemaPtr output_schema) {
  MultiIndexReader r;
  r.limit_ = limit;
  r.readers_ = std::move(readers);
  r.output_schema_ = std::move(output_schema);
  return r;
}

MultiIndexReader MultiIndexReader::search(std::vector<Searcher> searchers, std::vector<MultiIndexHit> hits,
                                          std::optional<std::uint64_t> limit, plat::arrow::SchemaPtr output_schema,
                                          plat::arrow::SchemaPtr data_schema) {
  MultiIndexReader r;
  r.limit_ = limit;
  // Setting searchers_ is what selects search mode; scan leaves it unset. The hits must already
  // respect the limit, since paging runs to the end of hits_ without consulting limit_.
  r.searchers_ = std::move(searchers);
  r.hits_ = std::move(hits);
  r.output_schema_ = std::move(output_schema);
  r.data_schema_ = std::move(data_schema);
  return r;
}

BatchResult MultiIndexReader::next_batch() {
  try {
    if (!is_search()) return next_scan_batch();
    auto batch = next_search_batch();
    if (!batch) return external(std::move(batch.error()));
    return std::move(*batch);
  } catch (const std::exception& e) {
    return external(QuarrixError::internal_error(std::string("internal panic: ") + e.what()));
  } catch (...) {
    return external(QuarrixError::internal_error("internal panic: unknown panic in MultiIndexReader"));
  }
}

BatchResult MultiIndexReader::next_scan_batch() {
  if (limit_ && emitted_ >= *limit_) return nullptr;
  while (reader_cursor_ < readers_.size()) {
    auto batch = readers_[reader_cursor_].next_batch();
    // A reader's failure passes on unchanged; the cursor stays on that reader.
    if (!batch) return batch;
    if (*batch == nullptr) {
      ++reader_cursor_;
      continue;
    }
    const std::uint64_t before = emitted_;
    emitted_ += static_cast<std::uint64_t>((*batch)->num_rows());
    // With a limit of 3000, 2048 rows emitted and another 2048 arriving, emitted_ becomes 4096 and
    // the batch is cut to 3000 - 2048 = 952 rows. The uncut count stays in emitted_, so the next
    // call ends the stream at its first test.
    if (limit_ && emitted_ > *limit_) {
      auto cut = cut_batch(**batch, static_cast<std::int64_t>(*limit_ - before));
      if (!cut) return external(std::move(cut.error()));
      return std::move(*cut);
    }
    return std::move(*batch);
  }
  return nullptr;
}

Result<plat::arrow::RecordBatchPtr> MultiIndexReader::next_search_batch() {
  if (hit_cursor_ >= hits_.size()) return nullptr;
  const std::size_t end = std::min(hits_.size(), hit_cursor_ + kPageSize);
  // Fetched in address order, index by index, so that hits sharing a store block read it once; placed
  // back in rank order. When several fetches fail, the error of the best-ranked one is returned.
  const std::size_t n = end - hit_cursor_;
  // Holds positions in hits_, not in the page: with the cursor at 2048 and three hits left, it
  // starts as 2048, 2049, 2050 before sorting by address.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = hit_cursor_ + i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const MultiIndexHit &x = hits_[a], &y = hits_[b];
    return std::tie(x.index_ord, x.segment_ord, x.doc_id) < std::tie(y.index_ord, y.segment_ord, y.doc_id);
  });
  std::vector<DocumentFields> documents(n);
  std::optional<std::size_t> failed_rank;
  std::optional<QuarrixError> failure;
  std::optional<StoredDocumentFetcher> fetcher;
  std::uint64_t fetcher_index = 0;
  for (std::size_t rank : order) {
    const MultiIndexHit& hit = hits_[rank];
    // The sort puts hits of one index side by side, so each index in the page needs one fetcher,
    // and its cached block survives from hit to hit.
    if (!fetcher || fetcher_index != hit.index_ord) {
      fetcher.emplace((*searchers_)[hit.index_ord]);
      fetcher_index = hit.index_ord;
    }
    auto document = fetcher->fetch(DocAddress{hit.segment_ord, hit.doc_id});
    if (!document) {
      // Addresses are visited out of rank order, so a later failure may rank better than the one
      // held. The loop therefore goes on through the whole page after a failure.
      if (!failed_rank || rank < *failed_rank) {
        failed_rank = rank;
        failure = std::move(document.error());
      }
      continue;
    }
    // Subtracting the cursor turns a rank into a page slot: rank 2050 with the cursor at 2048
    // fills slot 2.
    documents[rank - hit_cursor_] = std::move(*document);
  }
  if (failure) return fail(std::move(*failure));
  std::vector<float> scores;
  scores.reserve(n);
  for (std::size_t i = hit_cursor_; i < end; ++i) scores.push_back(hits_[i].score);
  auto batch = build_stored_columns((*searchers_)[0].schema(), data_schema_, documents);
  if (!batch) return fail(std::move(batch.error()));
  if (output_schema_->field_index(kScoreColumn)) {
    auto scored = append_score_column(**batch, scores, output_schema_);
    if (!scored) return fail(std::move(scored.error()));
    hit_cursor_ = end;
    return std::move(*scored);
  }
  // The cursor moves only once the batch is complete; the failure returns above leave it alone, so
  // the same page is tried again.
  hit_cursor_ = end;
  return std::move(*batch);
}

}  // namespace quarrix::client
