// Merging whole indexes into one: local folders into a local folder, or folders and "s3://" bundles
// into one uploaded bundle. The merged index's statistics JSON is handed out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/cache_control.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_try.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/merge/merge_indices.hpp"
#include "quarrix-extension/quarrix-client/src/merge/merge_indices_s3.hpp"

namespace quarrix::client {
namespace {

// `with_options` selects the S3 form: bundle sources, an "s3://" output and the given options.
int32_t merge_entry(const char* const* source_paths, int32_t source_count, const char* output_path, char** out_json,
                    bool with_options, const QuarrixS3Options* options) {
  // Arguments are checked and copied first, then one of the two merges runs, and its statistics
  // are handed out last.
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    if (source_paths == nullptr) return client_fail(IndexClientError::other("source_paths is null"));
    // Also protects the cast for reserve below, where -1 would become a huge size. A count of 0 is
    // refused with "source_count must be > 0, got 0".
    if (source_count < 1) {
      return client_fail(IndexClientError::other("source_count must be > 0, got " + std::to_string(source_count)));
    }
    auto output = cstr_arg_to_str(output_path);
    QX_TRY(output);
    std::optional<S3Options> taken;
    // The local form never looks at `options`, so its callers can pass null.
    if (with_options) taken = s3_options_from_c(options);
    std::vector<std::string> sources;
    sources.reserve(static_cast<std::size_t>(source_count));
    // The paths are copied into owned strings. One that cannot be decoded ends the call before any
    // merging starts.
    for (int32_t i = 0; i < source_count; ++i) {
      auto source = cstr_arg_to_str(source_paths[i]);
      QX_TRY(source);
      sources.emplace_back(*source);
    }
    // Gives the merge code access to the index cache through a callback. This function evicts
    // nothing itself, so a new merge routine must call `evict` for what it rewrites.
    const EvictIndexFn evict = [](std::string_view location) { evict_cached_index(location); };
    std::optional<S3ClientOptions> settings;
    if (taken) settings = taken->settings();
    // The choice follows `with_options`, not the presence of credentials: the S3 form with null
    // options still runs merge_indices_s3, with empty settings.
    auto stats = with_options ? merge_indices_s3(sources, std::string(*output), settings, evict)
                              : merge_indices(sources, std::string(*output), evict);
    // Uses the kind without a prefix, so the merge's message reaches the caller unchanged.
    if (!stats) return client_fail(IndexClientError::other(stats.error().message()));
    // Null is allowed here, unlike in the listing and statistics calls: the merge has run, and
    // only its statistics are not delivered.
    if (out_json != nullptr) {
      auto text = cstring_or_error(*stats);
      QX_TRY(text);
      *out_json = *text;
    }
    return 0;
  });
}

}  // namespace
}  // namespace quarrix::client

extern "C" {

// Passes true even when `options` is null, which keeps the S3 form selected.
int32_t quarrix_merge_indices(const char* const* source_paths, int32_t source_count, const char* output_path,
                              char** out_json, const QuarrixS3Options* options) {
  return quarrix::client::merge_entry(source_paths, source_count, output_path, out_json, true, options);
}

int32_t quarrix_merge_indices_no_options(const char* const* source_paths, int32_t source_count,
                                         const char* output_path, char** out_json) {
  return quarrix::client::merge_entry(source_paths, source_count, output_path, out_json, false, nullptr);
}

}  // extern "C"
