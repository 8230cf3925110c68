// The storage extension's shared object: the index client's entry table, and the map from attached
// database name to index location (guarded by its own mutex).
#pragma once

#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb/storage/storage_extension.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace duckdb {

class DBConfig;

//! The 40 entry points of the index client, in their fixed order. The extension calls the client by
//! symbol; the table is kept for whatever embeds the engine.
struct QuarrixFfiTable {
	const char *(*version)(void);
	const char *(*last_error)(void);
	int32_t (*get_schema_no_options)(const char *, struct ArrowSchema *);
	int32_t (*get_search_schema_no_options)(const char *, struct ArrowSchema *);
	int32_t (*scan_stream_no_options)(const char *, const char *, const char *, struct ArrowArrayStream *);
	int32_t (*search_stream_no_options)(const char *, const char *, const char *, int64_t, struct ArrowArrayStream *);
	int64_t (*segment_count_no_options)(const char *);
	int32_t (*segment_scan_stream_no_options)(const char *, uint32_t, const char *, const char *,
	                                          struct ArrowArrayStream *);
	int32_t (*segment_search_stream_no_options)(const char *, uint32_t, const char *, const char *, int64_t,
	                                            struct ArrowArrayStream *);
	int64_t (*count_matches)(const char *, const char *);
	int32_t (*warmup_no_options)(const char *);
	void (*index_cache_clear)(void);
	void (*index_cache_drop)(const char *);
	int32_t (*index_stats)(const char *, char **);
	int32_t (*merge_indices_no_options)(const char *const *, int32_t, const char *, char **);
	void (*free_string)(char *);
	QuarrixHotWriter *(*hot_writer_create)(const char *, const struct ArrowSchema *, const char *);
	int64_t (*hot_writer_write)(QuarrixHotWriter *, struct ArrowArrayStream *);
	int32_t (*hot_writer_commit)(QuarrixHotWriter *, char **);
	int32_t (*hot_writer_should_commit)(QuarrixHotWriter *);
	int32_t (*hot_writer_schema)(QuarrixHotWriter *, struct ArrowSchema *);
	void (*hot_writer_free)(QuarrixHotWriter *);
	QuarrixHotWriter *(*hot_writer_create_in_memory)(const struct ArrowSchema *, const char *);
	int32_t (*hot_writer_upload)(QuarrixHotWriter *, const char *);
	int64_t (*list_segments)(const char *, char **);
	int32_t (*pack_segment)(const char *, const char *, const char *);
	int32_t (*get_schema)(const char *, struct ArrowSchema *, const QuarrixS3Options *);
	int32_t (*get_search_schema)(const char *, struct ArrowSchema *, const QuarrixS3Options *);
	int32_t (*scan_stream)(const char *, const char *, const char *, struct ArrowArrayStream *,
	                       const QuarrixS3Options *);
	int32_t (*search_stream)(const char *, const char *, const char *, int64_t, struct ArrowArrayStream *,
	                         const QuarrixS3Options *);
	int64_t (*segment_count)(const char *, const QuarrixS3Options *);
	int32_t (*segment_scan_stream)(const char *, uint32_t, const char *, const char *, struct ArrowArrayStream *,
	                               const QuarrixS3Options *);
	int32_t (*segment_search_stream)(const char *, uint32_t, const char *, const char *, int64_t,
	                                 struct ArrowArrayStream *, const QuarrixS3Options *);
	int64_t (*count_matches_with_options)(const char *, const char *, const QuarrixS3Options *);
	int32_t (*warmup)(const char *, const QuarrixS3Options *);
	int32_t (*index_stats_with_options)(const char *, char **, const QuarrixS3Options *);
	int32_t (*hot_writer_upload_s3)(QuarrixHotWriter *, const char *, const QuarrixS3Options *);
	int32_t (*merge_indices)(const char *const *, int32_t, const char *, char **, const QuarrixS3Options *);
	int32_t (*warmup_many_no_options)(const char *const *, int32_t);
	int32_t (*warmup_many)(const char *const *, int32_t, const QuarrixS3Options *);
};

//! Every entry of the table, in order.
void FillQuarrixFfiTable(QuarrixFfiTable &table);

class QuarrixStorageExtensionInfo : public StorageExtensionInfo {
public:
	QuarrixStorageExtensionInfo();
	~QuarrixStorageExtensionInfo() override;

	QuarrixFfiTable ffi;
	std::mutex lock;
	//! attached database name (compared exactly) -> index location as ATTACH named it
	std::unordered_map<std::string, SqlPath> attached_indexes;
	//! attached database name -> the catalogs holding that name, oldest first, each with its location;
	//! `attached_indexes` shows the newest. A catalog that goes away takes out only its own holding.
	std::unordered_map<std::string, std::vector<std::pair<const void *, SqlPath>>> attached_holders;
};

//! The info of the storage extension registered as "quarrix", or null.
QuarrixStorageExtensionInfo *FindQuarrixStorageInfo(DBConfig &config);
//! The index location attached under `name` (exact match); nothing attached there: an empty `checked`.
SqlPath LookupAttachedIndexPath(QuarrixStorageExtensionInfo &info, const std::string &name);

} // namespace duckdb
