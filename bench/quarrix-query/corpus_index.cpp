#include "corpus_index.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

CorpusIndex::CorpusIndex() = default;
CorpusIndex::CorpusIndex(CorpusIndex&&) noexcept = default;
CorpusIndex::~CorpusIndex() = default;

CorpusIndex index_corpus(const std::string& jsonl_path) {
  using namespace quarrix;
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  if (!b.add_field(*FieldEntry::new_text("text", text))) throw std::runtime_error("schema");
  std::ifstream in(jsonl_path);
  if (!in) throw std::runtime_error("cannot open " + jsonl_path);
  std::vector<testing::TestDoc> docs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    docs.push_back({{0u, j.at("title").get<std::string>() + "\n" + j.at("body").get<std::string>()}});
  }
  CorpusIndex out;
  out.docs = docs.size();
  const auto t0 = std::chrono::steady_clock::now();
  out.index = std::make_unique<testing::TestIndex>(std::move(b).build());
  out.index->add_segment(docs);
  out.searcher = out.index->searcher();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}
