// Ingest of the reference corpus through the hot-writer entry points:
//   hot_writer_ingest_bench <corpus.jsonl> [passes=3]
// The corpus (`id` u64, `title` and `body` as text) is turned into Arrow batches of 2048 rows
// beforehand (not timed). Timed, best of the passes: quarrix_hot_writer_create_in_memory, one
// quarrix_hot_writer_write per batch over an exported C stream, and quarrix_hot_writer_commit.
// MB/s counts the bytes of title + body, as the core indexing figure does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_stream.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

namespace {

namespace arrow = plat::arrow;
using Clock = std::chrono::steady_clock;

// Measures how fast rows pass through the C entry points, with JSON parsing and column building
// kept off the clock. read_corpus fills a Corpus once, and each ingest call replays the same
// batches into a new writer, so passes don't build on one another. main keeps the shortest time
// and prints one JSON line. Failures become exceptions through check, and main turns them into
// exit code 1.
constexpr std::size_t kBatchRows = 2048;
// text_fields names the two utf8 columns of the schema in read_corpus; renaming a column there
// needs the same change here.
const char* const kConfig =
    R"({"arena_bytes":200000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":["title","body"]})";

void check(bool ok, const std::string& what) {
  if (!ok) {
    const char* e = quarrix_last_error();
    throw std::runtime_error(what + (e != nullptr && *e != '\0' ? std::string(": ") + e : ""));
  }
}

// docs equals the sum of the rows over batches; ingest relies on this for its final row count
// check.
struct Corpus {
  std::vector<arrow::RecordBatchPtr> batches;
  std::size_t docs = 0;
  std::size_t bytes = 0;
};

// A missing key falls back to 0 or an empty string and still makes a row, while malformed JSON or
// a value of the wrong type throws and ends the run.
Corpus read_corpus(const std::string& path) {
  auto schema = arrow::make_schema({arrow::Field("id", arrow::uint64()), arrow::Field("title", arrow::utf8()),
                                    arrow::Field("body", arrow::utf8())});
  Corpus out;
  std::ifstream in(path);
  check(static_cast<bool>(in), "cannot open " + path);
  arrow::NumericBuilder<std::uint64_t> id(arrow::uint64());
  arrow::StringBuilder title;
  arrow::StringBuilder body;
  std::size_t rows = 0;
  // Does nothing at zero rows, so a corpus of exactly 4096 documents gives two batches and no
  // empty third; 5000 documents give 2048, 2048 and 904. The finished columns must stay in schema
  // order.
  const auto flush = [&] {
    if (rows == 0) return;
    out.batches.push_back(
        arrow::RecordBatch::make(schema, {id.finish().value(), title.finish().value(), body.finish().value()}).value());
    rows = 0;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    const auto t = j.value("title", std::string());
    const auto b = j.value("body", std::string());
    id.append(j.value("id", std::uint64_t{0}));
    title.append(t);
    body.append(b);
    out.bytes += t.size() + b.size();
    ++out.docs;
    if (++rows == kBatchRows) flush();
  }
  flush();
  return out;
}

// Needs at least one batch, because the schema is taken from the first; main checks this
// beforehand.
double ingest(const Corpus& corpus) {
  ArrowSchema c_schema{};
  arrow::export_schema(*corpus.batches.front()->schema(), &c_schema);
  const auto t0 = Clock::now();
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&c_schema, kConfig);
  // Released before the check, so the exported schema is given back even when create returns null.
  c_schema.release(&c_schema);
  check(writer != nullptr, "create");
  std::int64_t written = 0;
  for (const auto& batch : corpus.batches) {
    ArrowArrayStream stream{};
    arrow::export_stream(batch->schema(), {batch}, &stream);
    const std::int64_t n = quarrix_hot_writer_write(writer, &stream);
    // By the Arrow C stream convention a null release marks a stream already released or moved, so
    // this releases it just when the write left it live.
    if (stream.release != nullptr) stream.release(&stream);
    check(n == batch->num_rows(), "write");
    written += n;
  }
  char* json = nullptr;
  check(quarrix_hot_writer_commit(writer, &json) == 0, "commit");
  // The clock stops before the commit's string and the writer are freed, so teardown isn't
  // counted.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  quarrix_free_string(json);
  quarrix_hot_writer_free(writer);
  check(written == static_cast<std::int64_t>(corpus.docs), "row count");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> [passes=3]\n", argv[0]);
    return 2;
  }
  // Zero or negative passes become 1, otherwise best would keep its 1e300 start value; text that
  // isn't a number makes stoi throw.
  const int passes = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  const Corpus corpus = read_corpus(argv[1]);
  check(!corpus.batches.empty(), "empty corpus");
  double best = 1e300;
  for (int p = 0; p < passes; ++p) best = std::min(best, ingest(corpus));
  const nlohmann::json line = {{"bench", "hot_writer_ingest"},
                               {"docs", corpus.docs},
                               {"batches", corpus.batches.size()},
                               {"text_mb", static_cast<double>(corpus.bytes) / 1e6},
                               {"seconds", best},
                               {"docs_per_s", static_cast<double>(corpus.docs) / best},
                               {"mb_per_s", static_cast<double>(corpus.bytes) / 1e6 / best}};
  std::printf("%s\n", line.dump().c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "hot_writer_ingest_bench: %s\n", e.what());
  return 1;
}
