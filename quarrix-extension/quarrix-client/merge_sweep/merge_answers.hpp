#pragma once
// What an index answers, in a form that a merge must keep: every alive document as one row (its stored
// bytes and the values of every fast-field column), and per query the rows it matches. Rows are sorted,
// so the order in which a merge lays out its sources does not matter.

#include <string>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/index.hpp"

namespace quarrix::merge_sweep {

struct IndexRows {
  std::vector<std::string> rows;
  std::vector<std::vector<std::string>> hits;
  friend bool operator==(const IndexRows&, const IndexRows&) = default;
};

// The rows of `index`, or the first error of any read.
Result<IndexRows> rows_of(const Index& index);

// How `got` differs from `want`, in a few words.
std::string difference(const IndexRows& got, const IndexRows& want);

}  // namespace quarrix::merge_sweep
