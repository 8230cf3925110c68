#ifndef QUARRIX_CLIENT_H
#define QUARRIX_CLIENT_H
/*
 * The index client's C entry points.
 *
 * Conventions shared by every entry point:
 * - Failures are reported through the return value (status: 0 / -1; count: the count / -1; handle:
 *   non-null / null; quarrix_hot_writer_should_commit: 1 / 0 / -1) and a per-thread last-error text,
 *   read with quarrix_last_error on the failing thread before its next call. A successful call leaves
 *   the last error empty. The last-error text is owned by the client.
 * - Text arguments are NUL-terminated UTF-8.
 * - Texts handed out (char** out_json, char* results) are released with quarrix_free_string; Arrow
 *   structures through their own release callbacks. Outputs are written only on success.
 * - Each _no_options form behaves as its options form called with a null options pointer.
 */

#include <stdint.h>

#include "platform/arrow/c_data_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Storage options for s3:// locations. Read only during a call; null members mean "not set".
 * Without key_id or secret the options are ignored as a whole. use_ssl: 0 off, 1 on, else unset. */
typedef struct QuarrixS3Options {
  const char* key_id;
  const char* secret;
  const char* session_token;
  const char* region;
  const char* endpoint;
  const char* url_style;
  int32_t use_ssl;
} QuarrixS3Options;

/* A writer of Arrow data into one index; lives until quarrix_hot_writer_free. */
typedef struct QuarrixHotWriter QuarrixHotWriter;

/* Version, last error, strings. */
const char* quarrix_version(void);
const char* quarrix_last_error(void);
void quarrix_free_string(char* text);

/* Schemas. */
int32_t quarrix_get_schema(const char* path, struct ArrowSchema* out_schema, const QuarrixS3Options* options);
int32_t quarrix_get_schema_no_options(const char* path, struct ArrowSchema* out_schema);
int32_t quarrix_get_search_schema(const char* path, struct ArrowSchema* out_schema, const QuarrixS3Options* options);
int32_t quarrix_get_search_schema_no_options(const char* path, struct ArrowSchema* out_schema);

/* Index cache, warm-up and RAM-cache statistics. */
void quarrix_index_cache_clear(void);
void quarrix_index_cache_drop(const char* path);
int32_t quarrix_warmup(const char* path, const QuarrixS3Options* options);
int32_t quarrix_warmup_no_options(const char* path);
int32_t quarrix_warmup_many(const char* const* paths, int32_t path_count, const QuarrixS3Options* options);
int32_t quarrix_warmup_many_no_options(const char* const* paths, int32_t path_count);
char* quarrix_ram_cache_stats_json(void);

/* Scan streams. */
int32_t quarrix_scan_stream(const char* path, const char* request, const char* projection,
                            struct ArrowArrayStream* out_stream, const QuarrixS3Options* options);
int32_t quarrix_scan_stream_no_options(const char* path, const char* request, const char* projection,
                                       struct ArrowArrayStream* out_stream);
int32_t quarrix_segment_scan_stream(const char* path, uint32_t segment_ord, const char* request,
                                    const char* projection, struct ArrowArrayStream* out_stream,
                                    const QuarrixS3Options* options);
int32_t quarrix_segment_scan_stream_no_options(const char* path, uint32_t segment_ord, const char* request,
                                               const char* projection, struct ArrowArrayStream* out_stream);

/* Search streams; a negative limit means none. */
int32_t quarrix_search_stream(const char* path, const char* query, const char* projection, int64_t limit,
                              struct ArrowArrayStream* out_stream, const QuarrixS3Options* options);
int32_t quarrix_search_stream_no_options(const char* path, const char* query, const char* projection, int64_t limit,
                                         struct ArrowArrayStream* out_stream);
int32_t quarrix_segment_search_stream(const char* path, uint32_t segment_ord, const char* query,
                                      const char* projection, int64_t limit, struct ArrowArrayStream* out_stream,
                                      const QuarrixS3Options* options);
int32_t quarrix_segment_search_stream_no_options(const char* path, uint32_t segment_ord, const char* query,
                                                 const char* projection, int64_t limit,
                                                 struct ArrowArrayStream* out_stream);

/* Counts. */
int64_t quarrix_count_matches(const char* path, const char* request);
int64_t quarrix_count_matches_with_options(const char* path, const char* request, const QuarrixS3Options* options);
int64_t quarrix_segment_count(const char* path, const QuarrixS3Options* options);
int64_t quarrix_segment_count_no_options(const char* path);

/* Hot writers. */
QuarrixHotWriter* quarrix_hot_writer_create(const char* path, const struct ArrowSchema* schema,
                                            const char* config_json);
QuarrixHotWriter* quarrix_hot_writer_create_in_memory(const struct ArrowSchema* schema, const char* config_json);
int64_t quarrix_hot_writer_write(QuarrixHotWriter* writer, struct ArrowArrayStream* input);
int32_t quarrix_hot_writer_commit(QuarrixHotWriter* writer, char** out_json);
int32_t quarrix_hot_writer_should_commit(QuarrixHotWriter* writer);
int32_t quarrix_hot_writer_schema(QuarrixHotWriter* writer, struct ArrowSchema* out_schema);
int32_t quarrix_hot_writer_upload(QuarrixHotWriter* writer, const char* s3_url);
int32_t quarrix_hot_writer_upload_s3(QuarrixHotWriter* writer, const char* s3_url, const QuarrixS3Options* options);
void quarrix_hot_writer_free(QuarrixHotWriter* writer);

/* Bundles, merge, copies, listings and statistics. */
int32_t quarrix_pack_segment(const char* index_path, const char* segment_id, const char* output_path);
int32_t quarrix_merge_indices(const char* const* source_paths, int32_t source_count, const char* output_path,
                              char** out_json, const QuarrixS3Options* options);
int32_t quarrix_merge_indices_no_options(const char* const* source_paths, int32_t source_count,
                                         const char* output_path, char** out_json);
int64_t quarrix_clone_index_without_keys(const char* source_path, const char* destination_path,
                                         const char* key_field, const char* replacement_keys_json);
int64_t quarrix_list_segments(const char* index_path, char** out_json);
int32_t quarrix_index_stats(const char* path, char** out_json);
int32_t quarrix_index_stats_with_options(const char* path, char** out_json, const QuarrixS3Options* options);

#ifdef __cplusplus
}
#endif

#endif /* QUARRIX_CLIENT_H */
