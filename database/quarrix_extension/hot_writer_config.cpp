/*
 * Builds the hot writer's configuration as a single JSON object, with both commit thresholds fixed
 * at 0 and each text field passed through JsonString before it is joined.
 */
#include "database/quarrix_extension/hot_writer_config.hpp"

#include "database/quarrix_extension/json_text.hpp"

namespace duckdb {

std::string WriteHotWriterConfig(const HotWriterConfig &config) {
	std::string out = "{\"arena_bytes\":" + std::to_string(config.arena_bytes) +
	                  ",\"commit_threshold_docs\":0,\"commit_threshold_secs\":0,\"text_fields\":[";
	for (size_t i = 0; i < config.text_fields.size(); i++) {
		if (i > 0) {
			out += ",";
		}
		out += JsonString(config.text_fields[i]);
	}
	out += "]}";
	return out;
}

} // namespace duckdb
