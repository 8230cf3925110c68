#pragma once
// The reference corpus indexed by our segment writer into one in-memory segment. Kept apart from the
// query side: the document-value types and the term types cannot share a translation unit.

#include <memory>
#include <string>

namespace quarrix {
class Searcher;
namespace testing {
class TestIndex;
}
}  // namespace quarrix

struct CorpusIndex {
  std::unique_ptr<quarrix::testing::TestIndex> index;
  std::unique_ptr<quarrix::Searcher> searcher;
  std::size_t docs = 0;
  double seconds = 0;
  CorpusIndex();
  CorpusIndex(CorpusIndex&&) noexcept;
  ~CorpusIndex();
};

// Field 0 "text": title, a line break, then body; the "default" tokenizer, with positions.
CorpusIndex index_corpus(const std::string& jsonl_path);
