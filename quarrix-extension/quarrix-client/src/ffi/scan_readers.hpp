#pragma once
// The readers behind the scan entry points: one filtered batch reader per index, opened through the
// process-wide index cache, and the reader of a whole scan over every index a pattern names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix-extension/quarrix-client/src/stream/multi_index_reader.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// What every index of one scan reads.
struct ScanContext {
  std::optional<S3ClientOptions> options;
  std::string_view request;
  std::optional<std::vector<std::string>> projection;
  std::optional<std::uint64_t> limit;
  bool count_only = false;
};

// The index at `path` opened through the cache, the request's filters as its query, and its batch
// reader over every segment (no score column).
Result<QuarrixBatchReader> open_filtered_reader(const ScanContext& context, std::string_view path);

// The reader of `pattern`'s indexes (resolved as index patterns are), each opened by
// open_filtered_reader on at most `max_threads` threads together (0: the processor count). The first
// failure in path order decides; all opening work has ended before this returns.
Result<MultiIndexReader> open_scan_set(std::string_view pattern, std::string_view request,
                                       const std::optional<std::vector<std::string>>& projection,
                                       const std::optional<S3ClientOptions>& options, std::size_t max_threads = 0);

// The reader of one segment: `segment_ord` must be below the searcher's segment count, else
// InvalidArgument "segment_ord {} out of range (index has {} segments)".
Result<QuarrixBatchReader> segment_batch_reader(Result<QuarrixBatchReader> reader, std::uint32_t segment_ord);

}  // namespace quarrix::client
