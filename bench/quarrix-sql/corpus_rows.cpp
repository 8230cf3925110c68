/*
 * Turns JSON-lines documents into parallel column vectors and feeds them to the hot writer as
 * Arrow data. Rows pass from load_corpus_rows through corpus_batches into write_rows, which
 * exports each batch as a C stream and commits after each share of the range. The three index
 * functions differ in where the writer puts its data, but each creates a writer, writes and
 * commits, then frees it on success and failure alike. Failures of the C calls become exceptions
 * through check.
 */
#include "bench/quarrix-sql/corpus_rows.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_stream.hpp"

namespace quarrix::bench::sql {

namespace arrow = plat::arrow;
namespace fs = std::filesystem;

namespace {

// A range of 5000 rows becomes batches of 2048, 2048 and 904.
constexpr std::size_t kBatchRows = 2048;

// Call it straight after the C call it judges, since the detail comes from quarrix_last_error. A
// null or empty detail leaves `what` alone as the message.
void check(bool ok, const std::string& what) {
  if (ok) return;
  const char* e = quarrix_last_error();
  throw std::runtime_error(what + (e != nullptr && *e != '\0' ? std::string(": ") + e : ""));
}

// The writers are created with this schema and corpus_batches builds its columns in this order, so
// a field added here needs its builder at the same position there.
arrow::SchemaPtr corpus_schema() {
  return arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("title", arrow::utf8()),
                             arrow::Field("body", arrow::utf8()), arrow::Field("size", arrow::uint64())});
}

// Writes the rows [begin, end) through `writer`, committing `commits` times.
void write_rows(QuarrixHotWriter* writer, const CorpusRows& corpus, std::size_t begin, std::size_t end,
                std::size_t commits) {
  // Zero commits count as one, which also keeps the divisions below from dividing by zero.
  commits = std::max<std::size_t>(1, commits);
  for (std::size_t c = 0; c < commits; ++c) {
    // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 10 rows in 4
    // commits split at 0, 2, 5, 7 and 10.
    const std::size_t from = begin + (end - begin) * c / commits;
    const std::size_t to = begin + (end - begin) * (c + 1) / commits;
    for (const auto& batch : corpus_batches(corpus, from, to)) {
      ArrowArrayStream stream{};
      arrow::export_stream(batch->schema(), {batch}, &stream);
      const std::int64_t n = quarrix_hot_writer_write(writer, &stream);
      // Released before the check, so a short or failed write does not leak the stream. A null
      // callback means it was already released.
      if (stream.release != nullptr) stream.release(&stream);
      check(n == batch->num_rows(), "quarrix_hot_writer_write");
    }
    check(quarrix_hot_writer_commit(writer, nullptr) == 0, "quarrix_hot_writer_commit");
  }
}

}  // namespace

CorpusRows load_corpus_rows(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  CorpusRows out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    if (!j.is_object()) throw std::runtime_error("corpus line is not an object");
    // A line without an id gets the number of rows loaded so far, so blank lines do not advance
    // it. The argument is evaluated before the push, making the first such row "0".
    out.id.push_back(std::to_string(j.value("id", std::uint64_t{out.id.size()})));
    out.title.push_back(j.value("title", std::string()));
    out.body.push_back(j.value("body", std::string()));
    out.size.push_back(j.value("size", std::uint64_t{0}));
  }
  return out;
}

std::vector<arrow::RecordBatchPtr> corpus_batches(const CorpusRows& corpus, std::size_t begin, std::size_t end) {
  const auto schema = corpus_schema();
  std::vector<arrow::RecordBatchPtr> out;
  // An end past the corpus is cut to its size; a begin at or beyond the end yields no batches.
  end = std::min(end, corpus.docs());
  for (std::size_t from = begin; from < end; from += kBatchRows) {
    const std::size_t to = std::min(end, from + kBatchRows);
    arrow::StringBuilder id, title, body;
    arrow::NumericBuilder<std::uint64_t> size(arrow::uint64());
    for (std::size_t r = from; r < to; ++r) {
      id.append(corpus.id[r]);
      title.append(corpus.title[r]);
      body.append(corpus.body[r]);
      size.append(corpus.size[r]);
    }
    auto batch = arrow::RecordBatch::make(schema, {id.finish().value(), title.finish().value(), body.finish().value(),
                                                   size.finish().value()});
    if (!batch) throw std::runtime_error("corpus batch: " + batch.error().chain());
    out.push_back(std::move(*batch));
  }
  return out;
}

std::string writer_config(const std::vector<std::string>& text_fields, std::uint64_t arena_bytes) {
  nlohmann::json config = {{"arena_bytes", arena_bytes},
                           {"commit_threshold_docs", 0},
                           {"commit_threshold_secs", 0},
                           {"text_fields", text_fields}};
  return config.dump();
}

void write_index(const fs::path& folder, const CorpusRows& corpus, std::size_t begin, std::size_t end,
                 std::size_t commits, const std::vector<std::string>& text_fields) {
  // Clears earlier segments so that the index holds just this call's commits; append_index leaves
  // the folder in place for the opposite reason.
  fs::remove_all(folder);
  ArrowSchema schema{};
  arrow::export_schema(*corpus_schema(), &schema);
  QuarrixHotWriter* writer = quarrix_hot_writer_create(folder.c_str(), &schema, writer_config(text_fields).c_str());
  // The exported schema is needed only during creation. Releasing it before the check covers a
  // failed creation too.
  if (schema.release != nullptr) schema.release(&schema);
  check(writer != nullptr, "quarrix_hot_writer_create " + folder.string());
  try {
    write_rows(writer, corpus, begin, end, commits);
  } catch (...) {
    quarrix_hot_writer_free(writer);
    throw;
  }
  quarrix_hot_writer_free(writer);
}

void append_index(const fs::path& folder, const CorpusRows& corpus, std::size_t begin, std::size_t end,
                  const std::vector<std::string>& text_fields) {
  ArrowSchema schema{};
  arrow::export_schema(*corpus_schema(), &schema);
  // Uses a 50,000,000 byte arena in place of writer_config's default of 200,000,000.
  QuarrixHotWriter* writer =
      quarrix_hot_writer_create(folder.c_str(), &schema, writer_config(text_fields, 50000000).c_str());
  if (schema.release != nullptr) schema.release(&schema);
  check(writer != nullptr, "quarrix_hot_writer_create " + folder.string());
  try {
    write_rows(writer, corpus, begin, end, 1);
  } catch (...) {
    quarrix_hot_writer_free(writer);
    throw;
  }
  quarrix_hot_writer_free(writer);
}

void upload_index(const std::string& url, const QuarrixS3Options& options, const CorpusRows& corpus,
                  std::size_t begin, std::size_t end, const std::vector<std::string>& text_fields) {
  ArrowSchema schema{};
  arrow::export_schema(*corpus_schema(), &schema);
  QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&schema, writer_config(text_fields).c_str());
  if (schema.release != nullptr) schema.release(&schema);
  check(writer != nullptr, "quarrix_hot_writer_create_in_memory");
  try {
    write_rows(writer, corpus, begin, end, 1);
    // Runs after write_rows has committed, and inside the try so that a failed upload still frees
    // the writer.
    check(quarrix_hot_writer_upload_s3(writer, url.c_str(), &options) == 0, "quarrix_hot_writer_upload_s3 " + url);
  } catch (...) {
    quarrix_hot_writer_free(writer);
    throw;
  }
  quarrix_hot_writer_free(writer);
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace quarrix::bench::sql
