// The scan and search stream entry points: argument decoding, opening through the index cache, and
// the reader handed over as an Arrow C stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_try.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/reader_stream.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/scan_readers.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_descriptor.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_set.hpp"

namespace quarrix::client {
namespace {

// Returns a copy, so the result does not depend on the S3Options object, which is local to
// stream_args.
std::optional<S3ClientOptions> settings_of(const std::optional<S3Options>& options) {
  if (!options) return std::nullopt;
  return options->settings();
}

// A negative limit means no limit, while 0 stays a real limit that yields no rows. The sign is
// tested before the cast, since -1 as an unsigned value would become 2^64 - 1.
std::optional<std::uint64_t> limit_of(int64_t limit) {
  if (limit < 0) return std::nullopt;
  return static_cast<std::uint64_t>(limit);
}

// The arguments every stream entry point shares, decoded and checked in the order callers see errors:
// output, path, request or query text, then projection.
struct StreamArgs {
  // A view, not a copy: the characters behind it must outlive this structure.
  std::string_view path;
  // The JSON request for scans, the query text for searches; stream_args only decodes it, and the
  // entry functions parse it.
  std::string_view text;
  std::optional<std::vector<std::string>> columns;
  std::optional<S3ClientOptions> settings;
};

// Stops at the first bad argument, so the order of the checks decides which error a caller sees
// when several are wrong. Nothing is opened and nothing is written to `out_stream` here.
ClientResult<StreamArgs> stream_args(const char* path, const char* text, const char* projection,
                                     const ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  QX_TRY(require_output(out_stream, "out_stream"));
  auto path_text = cstr_arg_to_str(path);
  QX_TRY(path_text);
  auto text_arg = cstr_arg_to_str(text);
  QX_TRY(text_arg);
  // Options that cannot be used give an empty value here, not an error, so this step never ends
  // the decoding.
  const auto s3 = s3_options_from_c(options);
  auto columns = projection_arg(projection);
  QX_TRY(columns);
  return StreamArgs{*path_text, *text_arg, std::move(*columns), settings_of(s3)};
}

// Scans every index the path names: open_scan_set resolves it as a pattern and applies the
// request's limit and count flag itself, so only the decoded arguments are handed on.
int32_t scan_entry(const char* path, const char* request, const char* projection, ArrowArrayStream* out_stream,
                   const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    auto args = stream_args(path, request, projection, out_stream, options);
    QX_TRY(args);
    auto reader = open_scan_set(args->path, args->text, args->columns, args->settings);
    // Every failure from pattern resolution to the schema check gets the same "scan start: "
    // prefix, which the per-segment form does not add.
    if (!reader) return client_fail(IndexClientError::other("scan start: " + reader.error().text()));
    // The stream is written only as the last step, after everything that can return an error, so a
    // failed call leaves the caller's structure untouched.
    export_reader_stream(std::move(*reader), out_stream);
    return 0;
  });
}

// Scans one segment of one index. The path goes straight to the cache and is not expanded, so a
// pattern is taken as a literal path here.
int32_t segment_scan_entry(const char* path, uint32_t segment_ord, const char* request, const char* projection,
                           ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    auto args = stream_args(path, request, projection, out_stream, options);
    QX_TRY(args);
    auto cached = open_cached_index(index_cache_global(), args->path, args->settings);
    QX_TRY(cached);
    // The request is read twice: here for its limit and count flag, and by build_filter_query for
    // the filters. The index is opened before either, so a bad path is reported ahead of a bad
    // request.
    auto descriptor = parse_filter_descriptor(args->text);
    QX_TRY(descriptor);
    // Borrowed from `cached`, which must stay in scope while the query and the reader are built.
    const CachedIndex& index = **cached;
    auto query = build_filter_query(index.index.schema(), index.index.tokenizers(), args->text);
    QX_TRY(query);
    // segment_batch_reader takes the Result as it is and passes a creation error through, so the
    // single check below covers both a failed reader and an ordinal out of range. The last `false`
    // leaves out the score column.
    auto reader = segment_batch_reader(
        QuarrixBatchReader::create(index.reader, **query, args->columns, descriptor->limit,
                                   descriptor->count_only.value_or(false), false),
        segment_ord);
    QX_TRY(reader);
    export_reader_stream(std::move(*reader), out_stream);
    return 0;
  });
}

// Searches every index the path names. The limit is an argument of the call here, whereas a scan
// carries it inside the JSON request.
int32_t search_entry(const char* path, const char* query, const char* projection, int64_t limit,
                     ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    auto args = stream_args(path, query, projection, out_stream, options);
    QX_TRY(args);
    // limit_of turns -1 into no limit, so 0 and -1 behave very differently: no rows against every
    // match.
    auto reader = open_index_set(args->path, args->text, args->columns, limit_of(limit), args->settings);
    if (!reader) return client_fail(IndexClientError::other("search start: " + reader.error().text()));
    export_reader_stream(std::move(*reader), out_stream);
    return 0;
  });
}

// The search counterpart of segment_scan_entry: a literal path, one segment, and the limit taken
// from the call.
int32_t segment_search_entry(const char* path, uint32_t segment_ord, const char* query, const char* projection,
                             int64_t limit, ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    auto args = stream_args(path, query, projection, out_stream, options);
    QX_TRY(args);
    auto cached = open_cached_index(index_cache_global(), args->path, args->settings);
    QX_TRY(cached);
    const CachedIndex& index = **cached;
    auto parsed = parse_query_for_index(index.index.schema(), index.index.tokenizers(), args->text);
    // A query that does not parse against this index's schema is reported as a filter error, which
    // callers see with the prefix "filter: ".
    if (!parsed) return client_fail(IndexClientError::filter(parsed.error().text()));
    // The two flags are fixed for searches: rows are wanted, not just a count, and the score
    // column is available.
    auto reader = segment_batch_reader(
        QuarrixBatchReader::create(index.reader, **parsed, args->columns, limit_of(limit), false, true), segment_ord);
    QX_TRY(reader);
    export_reader_stream(std::move(*reader), out_stream);
    return 0;
  });
}

}  // namespace
}  // namespace quarrix::client

using quarrix::client::scan_entry;
using quarrix::client::search_entry;
using quarrix::client::segment_scan_entry;
using quarrix::client::segment_search_entry;

extern "C" {

int32_t quarrix_scan_stream(const char* path, const char* request, const char* projection,
                            ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return scan_entry(path, request, projection, out_stream, options);
}
// Same as the form with options given a null pointer, which s3_options_from_c reads as no S3
// settings.
int32_t quarrix_scan_stream_no_options(const char* path, const char* request, const char* projection,
                                       ArrowArrayStream* out_stream) {
  return scan_entry(path, request, projection, out_stream, nullptr);
}
int32_t quarrix_segment_scan_stream(const char* path, uint32_t segment_ord, const char* request,
                                    const char* projection, ArrowArrayStream* out_stream,
                                    const QuarrixS3Options* options) {
  return segment_scan_entry(path, segment_ord, request, projection, out_stream, options);
}
int32_t quarrix_segment_scan_stream_no_options(const char* path, uint32_t segment_ord, const char* request,
                                               const char* projection, ArrowArrayStream* out_stream) {
  return segment_scan_entry(path, segment_ord, request, projection, out_stream, nullptr);
}

int32_t quarrix_search_stream(const char* path, const char* query, const char* projection, int64_t limit,
                              ArrowArrayStream* out_stream, const QuarrixS3Options* options) {
  return search_entry(path, query, projection, limit, out_stream, options);
}
int32_t quarrix_search_stream_no_options(const char* path, const char* query, const char* projection, int64_t limit,
                                         ArrowArrayStream* out_stream) {
  return search_entry(path, query, projection, limit, out_stream, nullptr);
}
int32_t quarrix_segment_search_stream(const char* path, uint32_t segment_ord, const char* query,
                                      const char* projection, int64_t limit, ArrowArrayStream* out_stream,
                                      const QuarrixS3Options* options) {
  return segment_search_entry(path, segment_ord, query, projection, limit, out_stream, options);
}
int32_t quarrix_segment_search_stream_no_options(const char* path, uint32_t segment_ord, const char* query,
                                                 const char* projection, int64_t limit,
                                                 ArrowArrayStream* out_stream) {
  return segment_search_entry(path, segment_ord, query, projection, limit, out_stream, nullptr);
}

}  // extern "C"
