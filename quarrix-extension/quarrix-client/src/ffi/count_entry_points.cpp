// The count entry points: matching alive documents over every index of a pattern, and the segment
// count of one index.

#include <cstdint>
#include <optional>
#include <string>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_try.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/match_count.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"

namespace quarrix::client {
namespace {

// Turns decoded options into client settings for the opener. The result is empty when the caller
// gave no options, or options lacking a key id or a secret.
std::optional<S3ClientOptions> settings_of(const std::optional<S3Options>& options) {
  if (!options) return std::nullopt;
  return options->settings();
}

// Adds up the matches of each index that the path resolves to. There is no partial answer: with 3
// matches in the first index and a failure in the second, the caller gets -1 and the error text,
// not 3.
int64_t count_matches_entry(const char* path, const char* request, const QuarrixS3Options* options) {
  return run_entry<int64_t>(-1, [&]() -> ClientResult<int64_t> {
    auto path_text = cstr_arg_to_str(path);
    QX_TRY(path_text);
    auto request_text = cstr_arg_to_str(request);
    QX_TRY(request_text);
    // Decoded once and reused for each index. The temporary S3Options dies with this statement, so
    // `settings` has to be a value of its own.
    const auto settings = settings_of(s3_options_from_c(options));
    auto paths = resolve_index_paths(*path_text);
    if (!paths) return client_fail(IndexClientError::other("path resolution: " + paths.error().text()));
    std::uint64_t total = 0;
    // An empty path list skips the loop: the answer is 0 and the request text is not parsed at
    // all.
    for (const auto& index_path : *paths) {
      auto cached = open_cached_index(index_cache_global(), index_path.string(), settings);
      QX_TRY(cached);
      // One star unwraps the result, the other the pointer inside it. `cached` must stay in scope
      // for as long as `index` is used.
      const CachedIndex& index = **cached;
      // Built anew for each index because the request is read against that index's schema and
      // tokenizers, so the same text can succeed for one index and fail for another.
      auto query = build_filter_query(index.index.schema(), index.index.tokenizers(), *request_text);
      QX_TRY(query);
      auto count = count_matches_on_executor(index.reader.searcher(), **query);
      QX_TRY(count);
      total += *count;
    }
    return static_cast<int64_t>(total);
  });
}

// Opens the path as it is given, without the path resolution of the count above, so it answers for
// a single index.
int64_t segment_count_entry(const char* path, const QuarrixS3Options* options) {
  return run_entry<int64_t>(-1, [&]() -> ClientResult<int64_t> {
    auto path_text = cstr_arg_to_str(path);
    QX_TRY(path_text);
    const auto settings = settings_of(s3_options_from_c(options));
    auto cached = open_cached_index(index_cache_global(), *path_text, settings);
    QX_TRY(cached);
    return static_cast<int64_t>((*cached)->reader.searcher().segment_readers().size());
  });
}

}  // namespace
}  // namespace quarrix::client

using quarrix::client::count_matches_entry;
using quarrix::client::segment_count_entry;

extern "C" {

int64_t quarrix_count_matches(const char* path, const char* request) {
  return count_matches_entry(path, request, nullptr);
}
int64_t quarrix_count_matches_with_options(const char* path, const char* request, const QuarrixS3Options* options) {
  return count_matches_entry(path, request, options);
}
int64_t quarrix_segment_count(const char* path, const QuarrixS3Options* options) {
  return segment_count_entry(path, options);
}
int64_t quarrix_segment_count_no_options(const char* path) { return segment_count_entry(path, nullptr); }

}  // extern "C"
