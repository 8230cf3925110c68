#pragma once
// What the corruption sweep asks of an index: every query kind, counts, stored documents, fast fields
// and a merge. Terms and queries live in this translation unit, apart from the document values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/query/query.hpp"

namespace quarrix::sweep {

// A query of every kind the sweep asks, over the fields of `index`'s schema that are there.
std::vector<std::unique_ptr<Query>> sweep_queries(const Index& index);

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

// What an index answers, each part absent when it failed: the count of every query, the stored
// documents and the `n` fast-field values of the alive documents, and the stored documents of a merge
// of all its segments.
struct IndexAnswers {
  std::optional<std::vector<std::optional<std::uint64_t>>> counts;
  std::optional<std::vector<std::vector<std::uint8_t>>> documents;
  std::optional<std::vector<std::uint64_t>> fast_values;
  std::optional<std::vector<std::vector<std::uint8_t>>> merged;
};
IndexAnswers answers_of(const Index& index);

// The first part of `damaged` that answered, and otherwise than `truth`; nothing when every part
// failed or agreed. Without `every_answer` only the merge is compared.
std::optional<std::string> wrong_answer(const IndexAnswers& damaged, const IndexAnswers& truth, bool every_answer);

}  // namespace quarrix::sweep
