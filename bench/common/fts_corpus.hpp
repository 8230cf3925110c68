#pragma once
// The reference full-text corpus: one JSON object a line, of which the benchmarks index the title and body.
#include <string>
#include <vector>

namespace quarrix::bench {

struct CorpusDoc {
  std::string title;
  std::string body;
};

// Every line's "title" and "body" strings (missing ones are empty); throws std::runtime_error when the
// file cannot be read or a line is not a JSON object.
std::vector<CorpusDoc> load_corpus(const std::string& path);

}  // namespace quarrix::bench
