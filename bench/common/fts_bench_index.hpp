#pragma once
// The index the full-text benchmarks build from the reference corpus: its schema and a fresh folder.
#include <filesystem>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::bench {

// Fields 0 "title" and 1 "body": text with frequencies and positions, stored when asked.
Schema corpus_schema(bool stored);

// An empty on-disk index in `folder` (whatever was there is removed) with `schema` and default settings;
// throws std::runtime_error on failure.
Index create_fresh_index(const std::filesystem::path& folder, const Schema& schema);

}  // namespace quarrix::bench
