// The schema entry points: the Arrow schema of one index (with `_score` for searches), opened
// through the index cache.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/arrow/c_data_export.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_try.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"

namespace quarrix::client {
namespace {

// Shared body of the four schema entry points; `with_score` is what sets the search form apart
// from the scan form. An error inside the lambda makes the entry point return -1.
int32_t schema_entry(const char* path, ArrowSchema* out_schema, const QuarrixS3Options* options, bool with_score) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    // Checked before the path, so a call with both arguments bad reports the output.
    QX_TRY(require_output(out_schema, "out_schema"));
    auto path_text = cstr_arg_to_str(path);
    QX_TRY(path_text);
    const auto s3 = s3_options_from_c(options);
    // Stays empty when the C options yield none, for instance for a null pointer, a null key id or
    // a null secret.
    std::optional<S3ClientOptions> settings;
    if (s3) settings = s3->settings();
    auto cached = open_cached_index(index_cache_global(), *path_text, settings);
    QX_TRY(cached);
    auto schema = schema_to_arrow((*cached)->index.schema(), std::nullopt, with_score);
    QX_TRY(schema);
    // The export goes into a local first, so a failure part way leaves the caller's structure as
    // it was.
    ArrowSchema exported{};
    try {
      plat::arrow::export_schema(**schema, &exported);
    } catch (const std::bad_alloc&) {
      // bad_alloc derives from std::exception; without this earlier handler, running out of memory
      // would be reported as an Arrow error.
      throw;
    } catch (const std::exception& e) {
      return client_fail(IndexClientError::arrow(e.what()));
    }
    *out_schema = exported;
    return 0;
  });
}

}  // namespace
}  // namespace quarrix::client

using quarrix::client::schema_entry;

extern "C" {

int32_t quarrix_get_schema(const char* path, ArrowSchema* out_schema, const QuarrixS3Options* options) {
  return schema_entry(path, out_schema, options, false);
}
// Passing null options makes s3_options_from_c return none, so the index opens without S3
// settings.
int32_t quarrix_get_schema_no_options(const char* path, ArrowSchema* out_schema) {
  return schema_entry(path, out_schema, nullptr, false);
}
int32_t quarrix_get_search_schema(const char* path, ArrowSchema* out_schema, const QuarrixS3Options* options) {
  return schema_entry(path, out_schema, options, true);
}
int32_t quarrix_get_search_schema_no_options(const char* path, ArrowSchema* out_schema) {
  return schema_entry(path, out_schema, nullptr, true);
}

}  // extern "C"
