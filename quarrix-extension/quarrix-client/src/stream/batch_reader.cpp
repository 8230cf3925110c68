/*
 * Turns a query's matches into record batches that the caller pulls one at a time. Creation
 * settles the output columns, whether scores are needed and whether fast fields can supply the
 * columns. Each pull works out how many rows the limit still allows, collects up to that many
 * alive addresses from the scorer of the current segment, moving on as scorers run out, and passes
 * them to one of the column builders. The open scorer, segment cursor and emitted count persist
 * between pulls, so a segment can be left halfway and resumed.
 */
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"

#include <algorithm>
#include <exception>

#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/stored_columns.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"
#include "quarrix-extension/quarrix-client/src/stream/stored_documents.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/scoring_mode.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

// One column that fails the test sends the whole batch through the stored documents; the two
// sources are not mixed within a batch.
bool all_fast_fields(const Schema& schema, const arrow::Schema& data_schema) {
  for (const arrow::Field& f : data_schema.fields()) {
    const auto field = schema.get_field(f.name());
    if (!field) return false;
    const FieldEntry& entry = schema.get_field_entry(*field);
    if (entry.kind() == FieldKind::JsonObject || !entry.is_fast()) return false;
  }
  return true;
}

Result<QuarrixBatchReader> QuarrixBatchReader::create(const IndexReader& index_reader, const Query& query,
                                                      const std::optional<std::vector<std::string>>& projection,
                                                      std::optional<std::uint64_t> limit, bool count_only,
                                                      bool with_score) {
  return create(index_reader.searcher(), query, projection, limit, count_only, with_score);
}

Result<QuarrixBatchReader> QuarrixBatchReader::create(Searcher searcher, const Query& query,
                                                      const std::optional<std::vector<std::string>>& projection,
                                                      std::optional<std::uint64_t> limit, bool count_only,
                                                      bool with_score) {
  auto output = schema_to_arrow(searcher.schema(), projection, with_score);
  if (!output) return fail(output.error());
  // Scoring follows the `_score` column, not the flag: with_score true and a projection of only
  // `size` gives scoring false. The output schema keeps the score column; the data schema holds
  // what the builders fill.
  auto [data_schema, scoring] = strip_score_column(*output);
  Result<std::unique_ptr<QueryWeight>> weight = [&]() {
    if (scoring) {
      const SearcherStatistics statistics(searcher);
      return query.weight(ScoringMode::enabled(searcher, statistics));
    }
    return query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  }();
  if (!weight) return fail(weight.error());
  // Worked out here because the next statement moves from both searcher and data_schema.
  const bool fast = !count_only && all_fast_fields(searcher.schema(), *data_schema);
  QuarrixBatchReader reader(std::move(searcher), std::move(*weight), std::move(*output), std::move(data_schema));
  reader.limit_ = limit;
  reader.count_only_ = count_only;
  reader.scoring_ = scoring;
  reader.fast_field_mode_ = fast;
  return reader;
}

// Dropping the open scorer makes the next collect open one for this segment. The emitted count,
// limit and done_ stay as they are, so a reader that has ended remains ended.
void QuarrixBatchReader::restrict_to_segment(std::uint32_t segment_ord) {
  only_segment_ = segment_ord;
  segment_cursor_ = segment_ord;
  scorer_.reset();
}

BatchResult QuarrixBatchReader::next_batch() {
  try {
    auto batch = next_batch_inner();
    if (!batch) return external(std::move(batch.error()));
    return std::move(*batch);
  } catch (const std::exception& e) {
    return external(QuarrixError::internal_error(std::string("internal panic: ") + e.what()));
  } catch (...) {
    return external(QuarrixError::internal_error("internal panic: unknown panic in QuarrixBatchReader"));
  }
}

Result<arrow::RecordBatchPtr> QuarrixBatchReader::next_batch_inner() {
  if (done_) return arrow::RecordBatchPtr{};
  std::uint64_t target = kBatchSize;
  if (limit_) {
    // With a limit of 3000 and one large segment, the calls ask for 2048 rows, then 952, and the
    // third ends the stream here. A limit of 0 ends it on the first call.
    if (emitted_ >= *limit_) {
      done_ = true;
      return arrow::RecordBatchPtr{};
    }
    target = std::min<std::uint64_t>(target, *limit_ - emitted_);
  }
  std::vector<DocAddress> addresses;
  addresses.reserve(target);
  std::vector<float> scores;
  if (scoring_) scores.reserve(target);
  auto collected = collect(target, addresses, scores);
  if (!collected) return fail(collected.error());
  if (addresses.empty()) return arrow::RecordBatchPtr{};
  // Counted before the batch is built, because build_fast_field_columns takes these rows back off
  // emitted_ to find what the limit had left.
  emitted_ += addresses.size();
  return build_batch(addresses, scores);
}

Result<bool> QuarrixBatchReader::open_next_scorer() {
  const std::uint32_t segments = num_segments();
  // For ordinal 2 of 5 segments, end is 3 and the loop looks at that segment alone. An ordinal
  // past the last one leaves the cursor at or beyond end, so nothing is opened.
  const std::uint32_t end = only_segment_ ? std::min(*only_segment_ + 1, segments) : segments;
  while (segment_cursor_ < end) {
    auto scorer = weight_->scorer(searcher_.segment_reader(segment_cursor_), 1.0F);
    if (!scorer) return fail(scorer.error());
    if ((*scorer)->doc() == TERMINATED_DOC) {
      // A scorer that met damaged postings at its start must not pass for an empty one.
      auto status = read_status(**scorer);
      if (!status) return fail(status.error());
      ++segment_cursor_;
      continue;
    }
    segment_hint_ = (*scorer)->size_hint();
    scorer_ = std::move(*scorer);
    return true;
  }
  return false;
}

Status QuarrixBatchReader::collect(std::uint64_t target, std::vector<DocAddress>& addresses,
                                   std::vector<float>& scores) {
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  while (addresses.size() < target) {
    if (!scorer_) {
      auto opened = open_next_scorer();
      if (!opened) return fail(opened.error());
      if (!*opened) {
        done_ = true;
        return {};
      }
    }
    const std::uint32_t segment = segment_cursor_;
    const SegmentReader& reader = searcher_.segment_reader(segment);
    const auto& alive = reader.alive_set();
    Scorer& scorer = *scorer_;
    while (addresses.size() < target) {
      const DocId doc = scorer.doc();
      if (doc == TERMINATED_DOC) break;
      // fill_buffer moves past all it returns, so it is used only while a full buffer fits. With a
      // target of 100, enough matches and no deletions, one read gives 64 addresses and the last
      // 36 come singly.
      if (!scoring_ && target - addresses.size() >= DOC_BUFFER_LEN) {
        // Without scores the documents come 64 at a time.
        const std::size_t n = scorer.fill_buffer(DocBuffer(buffer));
        if (!alive) {
          const std::size_t at = addresses.size();
          addresses.resize(at + n);
          for (std::size_t i = 0; i < n; ++i) addresses[at + i] = DocAddress{segment, buffer[i]};
        } else {
          for (std::size_t i = 0; i < n; ++i) {
            if (alive->is_alive(buffer[i])) addresses.push_back(DocAddress{segment, buffer[i]});
          }
        }
        if (n == 0) break;
        continue;
      }
      if (!alive || alive->is_alive(doc)) {
        // The score belongs to the document the scorer stands on, so it is taken before advance.
        // Pushing both together keeps scores[i] paired with addresses[i].
        if (scoring_) scores.push_back(scorer.score());
        addresses.push_back(DocAddress{segment, doc});
      }
      scorer.advance();
    }
    // Also reached when the target was met. If matches remain, the scorer stays open for the next
    // call; if the last match was just taken, the segment is closed now.
    if (scorer.doc() == TERMINATED_DOC) {
      auto status = read_status(scorer);
      if (!status) return fail(status.error());
      // The early return below needs at least one address: next_batch_inner would take an empty
      // list for the end of the stream, though later segments may still have matches.
      scorer_.reset();
      ++segment_cursor_;
      // A fast-field batch never spans two segments.
      if (fast_field_mode_ && !addresses.empty()) return {};
    }
  }
  return {};
}

Result<arrow::RecordBatchPtr> QuarrixBatchReader::build_batch(const std::vector<DocAddress>& addresses,
                                                              const std::vector<float>& scores) {
  const auto rows = static_cast<std::int64_t>(addresses.size());
  Result<arrow::RecordBatchPtr> batch = fail(QuarrixError::internal_error("no batch built"));
  // The order of the tests matters: all_fast_fields is true for a schema without fields, so the
  // empty case must come before the fast-field one. A projection of `_score` alone lands there and
  // gets its column appended at the end.
  if (count_only_) {
    batch = build_null_batch(data_schema_, rows);
  } else if (data_schema_->num_fields() == 0) {
    batch = build_empty_batch(data_schema_, rows);
  } else if (fast_field_mode_) {
    batch = build_fast_field_columns(addresses);
  } else {
    batch = build_stored_batch(addresses);
  }
  if (!batch || !scoring_) return batch;
  return append_score_column(**batch, scores, output_schema_);
}

Result<arrow::RecordBatchPtr> QuarrixBatchReader::build_fast_field_columns(const std::vector<DocAddress>& addresses) {
  // The first address speaks for all of them, because collect ends a fast-field batch at a segment
  // boundary.
  const std::uint32_t segment = addresses.front().segment_ord;
  if (!fast_columns_ || fast_columns_->first != segment) {
    fast_columns_.reset();
    // The rows this segment is still expected to give: its matches, at most what the limit leaves.
    std::uint64_t expected = std::max<std::uint64_t>(segment_hint_, addresses.size());
    // emitted_ already includes this batch, so its rows are taken out again: limit 3000, emitted
    // 3000 and 952 rows here leave 3000 - 2048 = 952, and a hint of 5000 is cut to that.
    if (limit_) expected = std::min<std::uint64_t>(expected, *limit_ - (emitted_ - addresses.size()));
    auto columns =
        FastFieldColumns::open(searcher_.schema(), data_schema_, searcher_.segment_reader(segment), expected);
    if (!columns) return fail(columns.error());
    fast_columns_.emplace(segment, std::move(*columns));
  }
  std::vector<DocId> docs;
  docs.reserve(addresses.size());
  for (const DocAddress& a : addresses) docs.push_back(a.doc_id);
  return fast_columns_->second.build(docs);
}

Result<arrow::RecordBatchPtr> QuarrixBatchReader::build_stored_batch(const std::vector<DocAddress>& addresses) {
  auto builder = StoredColumnsBuilder::create(searcher_.schema(), data_schema_);
  if (!builder) return fail(builder.error());
  // Documents in address order: consecutive ones of a block cost one lookup and one block read.
  StoredDocumentFetcher fetcher(searcher_);
  std::vector<OwnedBytes> documents;
  documents.reserve(addresses.size());
  std::size_t total = 0;
  // Two passes are needed: the total length must be known before the builder takes any text.
  for (const DocAddress& address : addresses) {
    auto bytes = fetcher.fetch_bytes(address);
    if (!bytes) return fail(bytes.error());
    total += bytes->len();
    documents.push_back(std::move(*bytes));
  }
  // No column holds more text than the documents' bytes (a document's text is stored once).
  builder->reserve_text(total);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // A stored batch can span segments, so the version comes from each document's own segment.
    auto added = builder->add_stored_bytes(documents[i].as_slice(), fetcher.store_version(addresses[i].segment_ord));
    if (!added) return fail(added.error());
  }
  return builder->finish();
}

}  // namespace quarrix::client
