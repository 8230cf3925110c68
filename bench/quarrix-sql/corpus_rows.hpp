#pragma once
// The reference corpus as the SQL benchmarks use it: `id` (the line's number as text), `title`, `body`
// and `size` (u64), in Arrow batches of 2048 rows, and the indexes written from them through the hot
// writer's C entry points.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

namespace quarrix::bench::sql {

struct CorpusRows {
  std::vector<std::string> id, title, body;
  std::vector<std::uint64_t> size;
  std::size_t docs() const { return id.size(); }
};

// Reads the JSON-lines corpus; throws std::runtime_error when it cannot be read.
CorpusRows load_corpus_rows(const std::string& path);

// The rows [begin, end) as Arrow batches of at most 2048 rows.
std::vector<plat::arrow::RecordBatchPtr> corpus_batches(const CorpusRows& corpus, std::size_t begin, std::size_t end);

// The hot writer's configuration text with the given text fields (both commit thresholds off).
std::string writer_config(const std::vector<std::string>& text_fields, std::uint64_t arena_bytes = 200000000);

// Writes the rows [begin, end) into a new index folder (removed first when present) in `commits`
// commits of about equal size, so the index has that many segments. Throws on failure.
void write_index(const std::filesystem::path& folder, const CorpusRows& corpus, std::size_t begin, std::size_t end,
                 std::size_t commits, const std::vector<std::string>& text_fields);

// Appends the rows [begin, end) to the index in `folder` in one commit (the writer opened, written,
// committed and freed, as one INSERT statement does it). Throws on failure.
void append_index(const std::filesystem::path& folder, const CorpusRows& corpus, std::size_t begin, std::size_t end,
                  const std::vector<std::string>& text_fields);

// Writes the rows [begin, end) into an in-memory index and uploads it to `url` with `options`.
void upload_index(const std::string& url, const QuarrixS3Options& options, const CorpusRows& corpus,
                  std::size_t begin, std::size_t end, const std::vector<std::string>& text_fields);

// The byte total of every regular file below `folder`.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

}  // namespace quarrix::bench::sql
