/*
 * Loads the whole corpus into field lists, then feeds them to a single-threaded index writer that
 * commits at each quarter. Parsing is completed before the index is created, so a corpus that
 * cannot be read leaves the old folder untouched.
 */
#include "bench/common/reader_bench_build.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/fts_bench_index.hpp"
#include "bench/common/reader_bench_index.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::bench {
namespace {

// Takes a plain bool, for results whose own error text is not reported.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

void build_reader_bench_index(const std::string& corpus, const std::filesystem::path& folder) {
  std::vector<DocumentFields> docs;
  std::ifstream in(corpus);
  check(static_cast<bool>(in), "cannot open " + corpus);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    DocumentFields f;
    f.emplace_back(0, OwnedValue(j.value("title", std::string())));
    f.emplace_back(1, OwnedValue(j.value("body", std::string())));
    // The corpus holds the id as a number, but field 2 is a text field, so it is converted to
    // decimal text. A missing id becomes "0".
    f.emplace_back(2, OwnedValue(std::to_string(j.value("id", std::uint64_t{0}))));
    f.emplace_back(3, OwnedValue(j.value("size", std::uint64_t{0})));
    docs.push_back(std::move(f));
  }
  Index index = create_fresh_index(folder, reader_bench_schema());
  IndexWriterOptions options;
  // One thread keeps the documents of a commit from being spread over several workers.
  options.num_threads = 1;
  options.memory_per_thread = 800'000'000;
  auto writer = IndexWriter::create(index, options);
  check(writer.has_value(), "writer");
  // Rounded up, so the remainder falls in the last commit: 10 documents give a quarter of 3 and
  // commits after 3, 6, 9 and 10. With no documents it is 0, but the loop that divides by it never
  // runs.
  const std::size_t quarter = (docs.size() + 3) / 4;
  for (std::size_t k = 0; k < docs.size(); ++k) {
    (*writer)->add_document(std::move(docs[k]));
    // The second condition commits a last group smaller than a quarter; when both hold, there is
    // still just one commit.
    if ((k + 1) % quarter == 0 || k + 1 == docs.size()) check((*writer)->commit().has_value(), "commit");
  }
  check(IndexWriter::finish(std::move(*writer)).has_value(), "finish");
}

}  // namespace quarrix::bench
