#pragma once
// The index the reader benchmarks build from the reference corpus: its schema, and opening it again.
#include <filesystem>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::bench {

// Fields 0 "title" and 1 "body" (text with frequencies and positions), 2 "id" (raw, fast) and
// 3 "size" (u64, fast); all stored.
Schema reader_bench_schema();

// The committed index in `folder`; throws std::runtime_error on failure.
Index open_committed_index(const std::filesystem::path& folder);

}  // namespace quarrix::bench
