#pragma once
// The reference corpus indexed through the index writer, as users index, and deletes through it. Kept
// apart from the query side: the writer's document values and query terms do not mix in one
// translation unit.
#include <cstddef>
#include <string>
#include <vector>

#include "bench/common/fts_corpus.hpp"

namespace quarrix::bench {

struct WriterIndexStats {
  std::size_t docs = 0;
  double bytes = 0;              // title and body bytes
  double commit_seconds = 0;     // from the first document sent to the commit's return
  double commit_cpu_seconds = 0; // the process's CPU time over the same span
  double merged_seconds = 0;     // from the commit's return to the end of the merges it started
  std::size_t segments_committed = 0;
  std::size_t segments_merged = 0;  // in meta.json once the merges ended
  double index_bytes = 0;
};

// A fresh index in `index_dir` with the schema of the direct path (one text field "text", positions,
// title and body as two values), every document sent through an index writer with default options
// except `threads`, one at a time, then one commit; then the writer is finished, which waits for the
// merges the default merge policy started. Failures throw std::runtime_error.
WriterIndexStats index_through_writer(std::vector<CorpusDoc> docs, const std::string& index_dir, std::size_t threads);

// Deletes every document holding `term` in field "text" through an index writer, commits and waits for
// the writer's merges.
void delete_documents_with(const std::string& index_dir, const std::string& term);

// Bytes of the files in `dir`.
double folder_bytes(const std::string& dir);

}  // namespace quarrix::bench
