#pragma once
// Match counts of the reference queries found by reading every document of the corpus: the check that
// the indexes' counts (and the anchors') are right. Documents are tokenized with the engine's
// "default" analyzer, which defines what a term is; everything after that (postings, intersections,
// unions, phrase positions, deletions) is counted here without the index.
#include <cstdint>
#include <string>
#include <vector>

#include "bench/common/fts_corpus.hpp"
#include "bench/common/query_file.hpp"

namespace quarrix::bench {

class BruteForceCounts {
 public:
  // Tokenizes title and body of every document (two values: a phrase never spans them).
  BruteForceCounts(const std::vector<CorpusDoc>& docs, const std::vector<QueryLine>& queries);
  // The documents `q` matches: a term (common, rare), all terms (and2), any term (or2, or3), the terms
  // next to each other in order within the title or the body (phrase).
  std::uint64_t count(const QueryLine& q) const;
  // The same among the documents that do not hold `deleted_term`.
  std::uint64_t count_without(const QueryLine& q, const std::string& deleted_term) const;

 private:
  std::vector<bool> matches(const QueryLine& q) const;
  // The documents holding `term` (none when it is not a query term).
  std::vector<bool> holds(const std::string& term) const;

  // Per document, per value, the tokens that are query terms, with their positions; other tokens are
  // left out (positions keep phrases honest).
  struct Occurrence {
    std::uint32_t term;
    std::uint32_t position;
  };
  std::vector<std::string> terms_;
  std::vector<std::vector<std::vector<Occurrence>>> docs_;
  std::vector<std::vector<bool>> holders_;  // per query term, the documents holding it
};

}  // namespace quarrix::bench
