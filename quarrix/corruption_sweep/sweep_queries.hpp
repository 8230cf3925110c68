#pragma once
// What the corruption sweep asks of an index: every query kind, counts, stored documents, fast fields
// and a merge. Terms and queries live in this translation unit, apart from the document values.

#include <cstdint>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/index_writer.hpp"

namespace quarrix::sweep {

// Deletes every seventh document of the second batch by its `n` term.
void delete_sweep_documents(IndexWriter& writer);

// How many of the operations answered and how many reported an error.
struct ExerciseTally {
  std::uint64_t answered = 0;
  std::uint64_t errors = 0;
};

// Opens a reader over `index` and runs every operation; each answers or returns an error (counted).
// Nothing here may throw, crash or loop: that is what the sweep looks for.
void exercise_index(const Index& index, ExerciseTally& tally);

}  // namespace quarrix::sweep
