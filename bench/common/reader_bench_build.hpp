#pragma once
// Building the reader benchmarks' index from the reference corpus.
#include <filesystem>
#include <string>

namespace quarrix::bench {

// Writes the JSON-lines corpus into a fresh index of `reader_bench_schema()` in `folder`, in four
// commits of a quarter of the documents each (four segments); throws std::runtime_error on failure.
void build_reader_bench_index(const std::string& corpus, const std::filesystem::path& folder);

}  // namespace quarrix::bench
