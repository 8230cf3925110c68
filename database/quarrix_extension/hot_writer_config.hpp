// The hot writer's configuration text, shared by INSERT and COPY.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {

struct HotWriterConfig {
	uint64_t arena_bytes = 50000000;
	//! columns indexed as tokenized text, each in the table's own spelling
	std::vector<std::string> text_fields;
};

//! {"arena_bytes":N,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":[...]}
std::string WriteHotWriterConfig(const HotWriterConfig &config);

} // namespace duckdb
