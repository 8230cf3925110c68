/*
 * Opens the batch readers that a scan pulls its rows from. A whole scan resolves its pattern to
 * paths, parses the request once for its limit and count flag, then opens one filtered reader per
 * path through a task runner, with a query built against that index's own schema and tokenizers.
 * The results are gathered in path order, their schemas are checked as a set, and the readers are
 * joined into one. A separate helper narrows a reader that is already built to a single segment.
 */
#include "quarrix-extension/quarrix-client/src/ffi/scan_readers.hpp"

#include <utility>

#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_descriptor.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_set.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_tasks.hpp"

namespace quarrix::client {

Result<QuarrixBatchReader> open_filtered_reader(const ScanContext& context, std::string_view path) {
  auto cached = open_cached_index(index_cache_global(), path, context.options);
  if (!cached) return fail(std::move(cached.error()));
  // Refers into what `cached` holds, so `cached` has to stay in scope until the reader has been
  // created.
  const CachedIndex& index = **cached;
  auto query = build_filter_query(index.index.schema(), index.index.tokenizers(), context.request);
  if (!query) return fail(std::move(query.error()));
  return QuarrixBatchReader::create(index.reader, **query, context.projection, context.limit, context.count_only,
                                    false);
}

Result<MultiIndexReader> open_scan_set(std::string_view pattern, std::string_view request,
                                       const std::optional<std::vector<std::string>>& projection,
                                       const std::optional<S3ClientOptions>& options, std::size_t max_threads) {
  auto paths = resolve_index_paths(pattern);
  if (!paths) return fail(std::move(paths.error()));
  auto descriptor = parse_filter_descriptor(request);
  if (!descriptor) return fail(std::move(descriptor.error()));
  const ScanContext context{options, request, projection, descriptor->limit, descriptor->count_only.value_or(false)};
  auto results = run_index_tasks<QuarrixBatchReader>(
      paths->size(), [&](std::size_t i) { return open_filtered_reader(context, (*paths)[i].string()); },
      max_threads);
  std::vector<QuarrixBatchReader> readers;
  readers.reserve(results.size());
  for (auto& r : results) {
    // Results sit in path order, so the earliest path's error is returned, whichever task failed
    // first.
    if (!r) return fail(std::move(r.error()));
    readers.push_back(std::move(*r));
  }
  auto schema = check_index_set_schemas(*paths, readers);
  if (!schema) return fail(std::move(schema.error()));
  // The limit is applied again across indexes: with limit 10 each reader may give up to 10 rows,
  // yet the scan as a whole gives 10.
  return MultiIndexReader::scan(std::move(readers), context.limit, std::move(*schema));
}

Result<QuarrixBatchReader> segment_batch_reader(Result<QuarrixBatchReader> reader, std::uint32_t segment_ord) {
  if (!reader) return reader;
  const std::size_t segments = reader->num_segments();
  // Ordinals start at 0: with 2 segments, 0 and 1 pass and 2 is refused. An index without segments
  // refuses every ordinal.
  if (segment_ord >= segments) {
    return fail(QuarrixError::invalid_argument("segment_ord " + std::to_string(segment_ord) +
                                               " out of range (index has " + std::to_string(segments) +
                                               " segments)"));
  }
  reader->restrict_to_segment(segment_ord);
  return reader;
}

}  // namespace quarrix::client
