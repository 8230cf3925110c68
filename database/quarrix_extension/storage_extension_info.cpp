/*
 * Connects the extension's code to the shared object it registers with DuckDB. One function finds
 * that object through the database configuration, and another reads an index location from its
 * name map under the same mutex QuarrixCatalog takes to hold or release a name. The client's
 * function table starts out all null and gets its pointers only from the fill function.
 */
#include "database/quarrix_extension/storage_extension_info.hpp"

#include "duckdb/main/config.hpp"

namespace duckdb {

// Assignment is by field, so a field added to the struct without a line here keeps its earlier
// value. The suffixes are uneven: get_schema takes S3 options, while count_matches does not and
// its counterpart is count_matches_with_options.
void FillQuarrixFfiTable(QuarrixFfiTable &t) {
	t.version = quarrix_version;
	t.last_error = quarrix_last_error;
	t.get_schema_no_options = quarrix_get_schema_no_options;
	t.get_search_schema_no_options = quarrix_get_search_schema_no_options;
	t.scan_stream_no_options = quarrix_scan_stream_no_options;
	t.search_stream_no_options = quarrix_search_stream_no_options;
	t.segment_count_no_options = quarrix_segment_count_no_options;
	t.segment_scan_stream_no_options = quarrix_segment_scan_stream_no_options;
	t.segment_search_stream_no_options = quarrix_segment_search_stream_no_options;
	t.count_matches = quarrix_count_matches;
	t.warmup_no_options = quarrix_warmup_no_options;
	t.index_cache_clear = quarrix_index_cache_clear;
	t.index_cache_drop = quarrix_index_cache_drop;
	t.index_stats = quarrix_index_stats;
	t.merge_indices_no_options = quarrix_merge_indices_no_options;
	t.free_string = quarrix_free_string;
	t.hot_writer_create = quarrix_hot_writer_create;
	t.hot_writer_write = quarrix_hot_writer_write;
	t.hot_writer_commit = quarrix_hot_writer_commit;
	t.hot_writer_should_commit = quarrix_hot_writer_should_commit;
	t.hot_writer_schema = quarrix_hot_writer_schema;
	t.hot_writer_free = quarrix_hot_writer_free;
	t.hot_writer_create_in_memory = quarrix_hot_writer_create_in_memory;
	t.hot_writer_upload = quarrix_hot_writer_upload;
	t.list_segments = quarrix_list_segments;
	t.pack_segment = quarrix_pack_segment;
	t.get_schema = quarrix_get_schema;
	t.get_search_schema = quarrix_get_search_schema;
	t.scan_stream = quarrix_scan_stream;
	t.search_stream = quarrix_search_stream;
	t.segment_count = quarrix_segment_count;
	t.segment_scan_stream = quarrix_segment_scan_stream;
	t.segment_search_stream = quarrix_segment_search_stream;
	t.count_matches_with_options = quarrix_count_matches_with_options;
	t.warmup = quarrix_warmup;
	t.index_stats_with_options = quarrix_index_stats_with_options;
	t.hot_writer_upload_s3 = quarrix_hot_writer_upload_s3;
	t.merge_indices = quarrix_merge_indices;
	t.warmup_many_no_options = quarrix_warmup_many_no_options;
	t.warmup_many = quarrix_warmup_many;
}

QuarrixStorageExtensionInfo::QuarrixStorageExtensionInfo() : ffi {} {
}

QuarrixStorageExtensionInfo::~QuarrixStorageExtensionInfo() = default;

QuarrixStorageExtensionInfo *FindQuarrixStorageInfo(DBConfig &config) {
	auto entry = config.storage_extensions.find("quarrix");
	// An extension may be registered without a shared object, so this is tested before the cast
	// below dereferences it.
	if (entry == config.storage_extensions.end() || !entry->second->storage_info) {
		return nullptr;
	}
	// Yields null when the object is of another class. The pointer is borrowed: the registered
	// extension keeps ownership.
	return dynamic_cast<QuarrixStorageExtensionInfo *>(entry->second->storage_info.get());
}

SqlPath LookupAttachedIndexPath(QuarrixStorageExtensionInfo &info, const std::string &name) {
	std::lock_guard<std::mutex> guard(info.lock);
	auto found = info.attached_indexes.find(name);
	// The copy is made before the guard unlocks, so a later DETACH cannot invalidate it. With
	// "docs" attached, "Docs" finds nothing.
	return found == info.attached_indexes.end() ? SqlPath() : found->second;
}

} // namespace duckdb
