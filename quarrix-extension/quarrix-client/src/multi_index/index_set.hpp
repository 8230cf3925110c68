#pragma once
// Opening and searching a set of indexes named by one pattern. With a limit L (top-hit mode) every
// index gives its best L hits by score and the merged ranking keeps the best L overall; without one
// (streaming mode) every index gets a batch reader of all its matches, drained one after the other.
// The indexes are opened on a bounded pool of threads, one index inline; their result schemas must
// agree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/schema.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix-extension/quarrix-client/src/stream/multi_index_reader.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/query/top_score_search.hpp"

namespace quarrix::client {

// What every per-index task of one search reads.
struct SearchContext {
  std::optional<S3ClientOptions> options;
  std::string query_text;
  std::optional<std::vector<std::string>> projection;
  std::optional<std::uint64_t> limit;
  bool with_score = true;
};

// The best hits of one index in top-hit mode, with what is needed to read their documents later.
struct IndexTopHits {
  std::vector<ScoredDoc> hits;
  Searcher searcher;
  plat::arrow::SchemaPtr result_schema;
};

// The index at `path` opened through the process-wide index cache, the query parsed for it, and its
// batch reader of every match with scores (no limit, not count-only).
Result<QuarrixBatchReader> open_index_for_search(const SearchContext& context, const std::filesystem::path& path);

// The index at `path` searched for its best `context.limit` hits (none, and nothing compiled, for a
// limit of 0).
Result<IndexTopHits> search_index_top_hits(const SearchContext& context, const std::filesystem::path& path);

// The common output schema of the per-index readers (same order as `paths`): InvalidArgument "no
// indexes to read" for none, "schema mismatch between indexes: {} vs {}" for the first disagreeing one.
Result<plat::arrow::SchemaPtr> check_index_set_schemas(const std::vector<std::filesystem::path>& paths,
                                                       const std::vector<QuarrixBatchReader>& readers);

// Resolves `pattern`, opens and searches every index and returns the reader of the whole set. When
// several indexes fail, the first failure in path order is returned.
Result<MultiIndexReader> open_index_set(std::string_view pattern, std::string_view query_text,
                                        const std::optional<std::vector<std::string>>& projection,
                                        std::optional<std::uint64_t> limit,
                                        const std::optional<S3ClientOptions>& options);

// The same over paths already resolved, at most `max_threads` at a time (0: the processor count).
Result<MultiIndexReader> open_index_set_paths(const std::vector<std::filesystem::path>& paths,
                                              const SearchContext& context, std::size_t max_threads = 0);

}  // namespace quarrix::client
