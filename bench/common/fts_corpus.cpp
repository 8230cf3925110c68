/*
 * Reads the corpus line by line into memory, keeping file order, so that a position in the
 * returned vector can serve as a document range bound.
 */
#include "bench/common/fts_corpus.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quarrix::bench {

std::vector<CorpusDoc> load_corpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<CorpusDoc> docs;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    if (!j.is_object()) throw std::runtime_error("a corpus line is not a JSON object");
    CorpusDoc doc;
    // A title that is absent or not a string leaves the field empty instead of throwing: {"title":
    // 5, "body": "x"} becomes an empty title and the body "x". The document is kept either way, so
    // counts match the non-blank lines.
    if (auto t = j.find("title"); t != j.end() && t->is_string()) doc.title = t->get<std::string>();
    if (auto b = j.find("body"); b != j.end() && b->is_string()) doc.body = b->get<std::string>();
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace quarrix::bench
