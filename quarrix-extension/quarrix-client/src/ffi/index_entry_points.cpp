// The entry points over whole local indexes: the copy without given keys, the segment listing and the
// index statistics.

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/index_copy/clone_index_without_keys.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/stats/column_stats.hpp"
#include "quarrix/src/index/index_reader.hpp"

namespace quarrix::client {
namespace {

// 16 MiB (16 * 1024 * 1024), measured on the raw JSON text and not on the decoded keys.
inline constexpr std::size_t kMaxReplacementKeysBytes = 16'777'216;

// Cached readers of `location` would keep showing what was there before it was rewritten.
void evict_from_index_cache(std::string_view location) {
  // A location without a canonical form is skipped silently, so eviction cannot turn a finished
  // copy into a failure.
  if (auto key = canonical_index_path(location)) index_cache_global().remove_location(*key);
}

// Decodes all four arguments before touching any index, so a bad one fails the call with nothing
// copied. On success the count reported by the copy step becomes the return value.
ClientResult<int64_t> clone_without_keys(const char* source, const char* destination, const char* key_field,
                                         const char* keys_json) {
  auto from = cstr_arg_to_str(source);
  if (!from) return client_fail(std::move(from.error()));
  auto to = cstr_arg_to_str(destination);
  if (!to) return client_fail(std::move(to.error()));
  auto field = cstr_arg_to_str(key_field);
  if (!field) return client_fail(std::move(field.error()));
  auto keys_text = cstr_arg_to_str(keys_json);
  if (!keys_text) return client_fail(std::move(keys_text.error()));
  // Checked before parsing so that an oversized text is refused without building its key list. A
  // text of exactly 16,777,216 bytes passes; one byte more fails.
  if (keys_text->size() > kMaxReplacementKeysBytes) {
    return client_fail(IndexClientError::other("replacement keys exceed byte limit"));
  }
  auto keys = parse_json_string_list(*keys_text);
  // The parser's own message is dropped for a fixed text, unlike in projection_arg, which passes
  // it on.
  if (!keys) return client_fail(IndexClientError::other("invalid replacement key list"));
  auto live = clone_index_without_keys(std::filesystem::path(std::string(*from)), std::filesystem::path(std::string(*to)),
                                       std::string(*field), *keys);
  if (!live) return client_fail(IndexClientError::other(std::move(live.error())));
  // Has to follow the copy: evicting earlier would let a query in between cache the old contents
  // again.
  evict_from_index_cache(*to);
  return static_cast<int64_t>(*live);
}

// Reads the segment metas from the index folder directly, not through the index cache. The return
// value is the number of segments; an index without segments gives "[]" and 0.
ClientResult<int64_t> list_segments(const char* index_path, char** out_json) {
  // Tested before any work, since the result could not be delivered.
  if (out_json == nullptr) return client_fail(IndexClientError::other("out_json is null"));
  auto path = cstr_arg_to_str(index_path);
  if (!path) return client_fail(std::move(path.error()));
  auto metas = list_segment_metas(std::filesystem::path(std::string(*path)));
  if (!metas) return client_fail(IndexClientError::io(metas.error().message()));
  std::string text = "[";
  for (std::size_t i = 0; i < metas->size(); ++i) {
    const SegmentMeta& meta = (*metas)[i];
    // The meta's own figures, never wrapped below zero when they disagree.
    const std::uint32_t live = meta.num_docs();
    // The comma goes before each element except the first, so the array has no trailing comma.
    if (i != 0) text += ',';
    // Doubled braces are fmt's escape for literal ones. A segment with 5 documents gives
    // {"num_docs":5,"segment_id":"..."}.
    text += fmt::format(R"({{"num_docs":{},"segment_id":"{}"}})", live, meta.id().uuid_string());
  }
  text += ']';
  // The string is made before `out_json` is written, so a failing call leaves the caller's pointer
  // untouched.
  auto owned = cstring_or_error(text);
  if (!owned) return client_fail(std::move(owned.error()));
  *out_json = *owned;
  return static_cast<int64_t>(metas->size());
}

// Opens the index through the shared cache and writes its statistics as JSON. Success is 0, not a
// count, and the row count travels inside the JSON.
ClientResult<int32_t> index_stats(const char* location, char** out_json, const QuarrixS3Options* options) {
  if (out_json == nullptr) return client_fail(IndexClientError::other("out_json is null"));
  auto path = cstr_arg_to_str(location);
  if (!path) return client_fail(std::move(path.error()));
  std::optional<S3Options> s3 = s3_options_from_c(options);
  std::optional<S3ClientOptions> settings;
  // Without usable options `settings` stays empty, and the index is opened without S3 settings.
  if (s3) settings = s3->settings();
  auto opened = open_cached_index(index_cache_global(), *path, settings);
  if (!opened) return client_fail(opened.error());
  // One searcher serves both the column statistics and the live row count, so the two describe the
  // same set of segments.
  const Searcher searcher = (*opened)->reader.searcher();
  const std::vector<ColumnStats> columns = collect_column_stats(searcher, (*opened)->index.schema());
  auto owned = cstring_or_error(write_stats_json(columns, live_row_count(searcher)));
  if (!owned) return client_fail(std::move(owned.error()));
  *out_json = *owned;
  return 0;
}

}  // namespace
}  // namespace quarrix::client

extern "C" {

// The -1 given to run_entry is the failure value; the reason is then read through
// quarrix_last_error.
int64_t quarrix_clone_index_without_keys(const char* source_path, const char* destination_path, const char* key_field,
                                         const char* replacement_keys_json) {
  return quarrix::client::run_entry<int64_t>(-1, [&] {
    return quarrix::client::clone_without_keys(source_path, destination_path, key_field, replacement_keys_json);
  });
}

int64_t quarrix_list_segments(const char* index_path, char** out_json) {
  return quarrix::client::run_entry<int64_t>(-1, [&] { return quarrix::client::list_segments(index_path, out_json); });
}

int32_t quarrix_index_stats_with_options(const char* path, char** out_json, const QuarrixS3Options* options) {
  return quarrix::client::run_entry<int32_t>(-1, [&] { return quarrix::client::index_stats(path, out_json, options); });
}

// Only forwards: the guard and the clearing of the last error happen in the call it makes.
int32_t quarrix_index_stats(const char* path, char** out_json) {
  return quarrix_index_stats_with_options(path, out_json, nullptr);
}

}  // extern "C"
