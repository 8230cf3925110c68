// The scan, search, schema and count entry points: their frames and argument decoding. The work
// behind them is not part of the library yet; after decoding they fail with "not implemented".

#include <cstdint>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/entry_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"

namespace quarrix::client {
namespace {

#define QX_TRY(expr)                                   \
  do {                                                 \
    auto qx_result_ = (expr);                          \
    if (!qx_result_) return client_fail(std::move(qx_result_.error())); \
  } while (false)

int32_t schema_entry(const char* path, ArrowSchema* out_schema, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    QX_TRY(require_output(out_schema, "out_schema"));
    QX_TRY(cstr_arg_to_str(path));
    auto s3 = s3_options_from_c(options);
    return client_fail(not_implemented());
  });
}

int32_t scan_entry(const char* path, const uint32_t* segment_ord, const char* request, const char* projection,
                   ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  (void)segment_ord;
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    QX_TRY(require_output(out_stream, "out_stream"));
    QX_TRY(cstr_arg_to_str(path));
    QX_TRY(cstr_arg_to_str(request));
    auto s3 = s3_options_from_c(options);
    QX_TRY(projection_arg(projection));
    return client_fail(not_implemented());
  });
}

int32_t search_entry(const char* path, const uint32_t* segment_ord, const char* query, const char* projection,
                     int64_t limit, ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  (void)segment_ord;
  (void)limit;
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    QX_TRY(require_output(out_stream, "out_stream"));
    QX_TRY(cstr_arg_to_str(path));
    QX_TRY(cstr_arg_to_str(query));
    auto s3 = s3_options_from_c(options);
    QX_TRY(projection_arg(projection));
    return client_fail(not_implemented());
  });
}

int64_t count_matches_entry(const char* path, const char* request, const QuarrixS3Options* options) {
  return run_entry<int64_t>(-1, [&]() -> ClientResult<int64_t> {
    QX_TRY(cstr_arg_to_str(path));
    QX_TRY(cstr_arg_to_str(request));
    auto s3 = s3_options_from_c(options);
    return client_fail(not_implemented());
  });
}

int64_t segment_count_entry(const char* path, const QuarrixS3Options* options) {
  return run_entry<int64_t>(-1, [&]() -> ClientResult<int64_t> {
    QX_TRY(cstr_arg_to_str(path));
    auto s3 = s3_options_from_c(options);
    return client_fail(not_implemented());
  });
}

}  // namespace
}  // namespace quarrix::client

using quarrix::client::count_matches_entry;
using quarrix::client::scan_entry;
using quarrix::client::schema_entry;
using quarrix::client::search_entry;
using quarrix::client::segment_count_entry;

extern "C" {

int32_t quarrix_get_schema(const char* path, ArrowSchema* out_schema, const QuarrixS3Options* options) {
  return schema_entry(path, out_schema, options);
}
int32_t quarrix_get_schema_no_options(const char* path, ArrowSchema* out_schema) {
  return schema_entry(path, out_schema, nullptr);
}
int32_t quarrix_get_search_schema(const char* path, ArrowSchema* out_schema, const QuarrixS3Options* options) {
  return schema_entry(path, out_schema, options);
}
int32_t quarrix_get_search_schema_no_options(const char* path, ArrowSchema* out_schema) {
  return schema_entry(path, out_schema, nullptr);
}

int32_t quarrix_scan_stream(const char* path, const char* request, const char* projection,
                            ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return scan_entry(path, nullptr, request, projection, out_stream, options);
}
int32_t quarrix_scan_stream_no_options(const char* path, const char* request, const char* projection,
                                       ArrowArrayStream* out_stream) {
  return scan_entry(path, nullptr, request, projection, out_stream, nullptr);
}
int32_t quarrix_segment_scan_stream(const char* path, uint32_t segment_ord, const char* request,
                                    const char* projection, ArrowArrayStream* out_stream,
                                    const QuarrixS3Options* options) {
  return scan_entry(path, &segment_ord, request, projection, out_stream, options);
}
int32_t quarrix_segment_scan_stream_no_options(const char* path, uint32_t segment_ord, const char* request,
                                               const char* projection, ArrowArrayStream* out_stream) {
  return scan_entry(path, &segment_ord, request, projection, out_stream, nullptr);
}

int32_t quarrix_search_stream(const char* path, const char* query, const char* projection, int64_t limit,
                              ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return search_entry(path, nullptr, query, projection, limit, out_stream, options);
}
int32_t quarrix_search_stream_no_options(const char* path, const char* query, const char* projection, int64_t limit,
                                         ArrowArrayStream* out_stream) {
  return search_entry(path, nullptr, query, projection, limit, out_stream, nullptr);
}
int32_t quarrix_segment_search_stream(const char* path, uint32_t segment_ord, const char* query,
                                      const char* projection, int64_t limit, ArrowArrayStream* out_stream,
                                      const QuarrixS3Options* options) {
  return search_entry(path, &segment_ord, query, projection, limit, out_stream, options);
}
int32_t quarrix_segment_search_stream_no_options(const char* path, uint32_t segment_ord, const char* query,
                                                 const char* projection, int64_t limit,
                                                 ArrowArrayStream* out_stream) {
  return search_entry(path, &segment_ord, query, projection, limit, out_stream, nullptr);
}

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
