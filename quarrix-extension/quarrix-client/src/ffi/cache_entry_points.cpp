// Index cache control and warm-up: clearing the cache, dropping one location (its credentialed
// entries and, for "s3://", its local cache directory too), and opening indexes ahead of queries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/cache_control.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_try.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_tasks.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"

namespace quarrix::client {

// The two removals are independent: a path that can't be canonicalized, such as a deleted local
// folder, skips only the first. The cache directory is derived from the path as given, not from
// the canonical key.
void evict_cached_index(std::string_view path) {
  if (auto key = canonical_index_path(path)) index_cache_global().remove_location(*key);
  if (path.size() >= 5 && path.substr(0, 5) == "s3://") {
    // With an error code, remove_all reports failure through it instead of throwing a filesystem
    // error.
    std::error_code ignored;
    std::filesystem::remove_all(source_cache_dir(path), ignored);
  }
}

// The readers and columns opened here are discarded; the loading they cause is the purpose. A
// field that is both indexed and fast goes through both steps.
void warm_index(const CachedIndex& index) {
  const Searcher searcher = index.reader.searcher();
  const auto fields = searcher.schema().fields();
  for (const auto& segment : searcher.segment_readers()) {
    for (std::uint32_t i = 0; i < fields.size(); ++i) {
      const FieldEntry& entry = fields[i];
      // The position in the schema's field list doubles as the field number.
      if (entry.is_indexed()) (void)segment->inverted_index(Field(i));
      if (!entry.is_fast()) continue;
      std::optional<columnar::ColumnType> type;
      // Other kinds leave the type empty, and their columns are skipped.
      switch (entry.kind()) {
        case FieldKind::U64: type = columnar::ColumnType::U64; break;
        case FieldKind::I64: type = columnar::ColumnType::I64; break;
        case FieldKind::F64: type = columnar::ColumnType::F64; break;
        case FieldKind::Bool: type = columnar::ColumnType::Bool; break;
        default: break;
      }
      if (!type) continue;
      // Checked at two levels, first that the lookup succeeded and then that it yielded a column,
      // so a segment without one is passed over.
      auto handle = segment->fast_fields().column_handles(entry.name(), *type);
      if (handle && *handle) (void)columnar::TypedColumn::open(**handle);
    }
  }
}

namespace {

// Absent options stay absent instead of becoming default settings, because the two give different
// cache keys.
std::optional<S3ClientOptions> settings_of(const std::optional<S3Options>& options) {
  if (!options) return std::nullopt;
  return options->settings();
}

// One path may resolve to several indexes, which are opened and warmed in turn. The first failure
// ends the loop, leaving later ones unopened.
int32_t warmup_entry(const char* path, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    auto path_text = cstr_arg_to_str(path);
    QX_TRY(path_text);
    const auto settings = settings_of(s3_options_from_c(options));
    auto paths = resolve_index_paths(*path_text);
    if (!paths) return client_fail(IndexClientError::other("path resolution: " + paths.error().text()));
    for (const auto& index_path : *paths) {
      auto cached = open_cached_index(index_cache_global(), index_path.string(), settings);
      QX_TRY(cached);
      warm_index(**cached);
    }
    return 0;
  });
}

// Unlike warmup_entry, this takes each path as a single index without resolving it, and opens it
// without calling warm_index. All paths are attempted before a failure to open is reported.
int32_t warmup_many_entry(const char* const* paths, int32_t path_count, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    // Checked before the cast to size_t below, where -1 would become a huge count.
    if (path_count < 0) {
      return client_fail(IndexClientError::other("path_count must be >= 0, got " + std::to_string(path_count)));
    }
    // Tested before the null check, so a null array with a count of 0 succeeds.
    if (path_count == 0) return 0;
    if (paths == nullptr) return client_fail(IndexClientError::other("paths array is null"));
    // These views point into the caller's strings, which must stay unchanged until the call
    // returns. Every argument is checked before the first open, so one bad text means nothing is
    // opened.
    std::vector<std::string_view> texts;
    texts.reserve(static_cast<std::size_t>(path_count));
    for (int32_t i = 0; i < path_count; ++i) {
      auto text = cstr_arg_to_str(paths[i]);
      QX_TRY(text);
      texts.push_back(*text);
    }
    const auto settings = settings_of(s3_options_from_c(options));
    OpenedIndexCache& cache = index_cache_global();
    std::vector<Result<SharedCachedIndex>> results;
    if (texts.size() == 1) {
      results.push_back(open_cached_index(cache, texts[0], settings));
    } else {
      // At most the processor count of threads open the paths; every one has ended before the results
      // are looked at, and they stay in path order.
      results = run_index_tasks<SharedCachedIndex>(texts.size(), [&](std::size_t i) -> Result<SharedCachedIndex> {
        // An exception becomes this path's own result, so it does not leave the worker and the
        // other paths still get their results.
        try {
          return open_cached_index(cache, texts[i], settings);
        } catch (...) {
          return fail(QuarrixError::invalid_argument("worker thread panicked"));
        }
      });
    }
    // The lowest failing position is reported, whichever open finished first: if paths 1 and 3
    // fail, the message names path[1] only.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) {
        return client_fail(IndexClientError::other("open failed for path[" + std::to_string(i) +
                                                   "] = " + std::string(texts[i]) + ": " + results[i].error().text()));
      }
    }
    return 0;
  });
}

}  // namespace
}  // namespace quarrix::client

extern "C" {

void quarrix_index_cache_clear(void) {
  quarrix::client::run_silently([] { quarrix::client::index_cache_global().clear(); });
}

// Returns nothing to the caller, so a null or ill-formed path is simply ignored.
void quarrix_index_cache_drop(const char* path) {
  quarrix::client::run_silently([&] {
    auto text = quarrix::client::cstr_arg_to_str(path);
    if (!text) return;
    quarrix::client::evict_cached_index(*text);
  });
}

int32_t quarrix_warmup(const char* path, const QuarrixS3Options* options) {
  return quarrix::client::warmup_entry(path, options);
}
// Null options mean no S3 settings, the same as passing null to quarrix_warmup.
int32_t quarrix_warmup_no_options(const char* path) { return quarrix::client::warmup_entry(path, nullptr); }
int32_t quarrix_warmup_many(const char* const* paths, int32_t path_count, const QuarrixS3Options* options) {
  return quarrix::client::warmup_many_entry(paths, path_count, options);
}
int32_t quarrix_warmup_many_no_options(const char* const* paths, int32_t path_count) {
  return quarrix::client::warmup_many_entry(paths, path_count, nullptr);
}

}  // extern "C"
