#pragma once
// Counting the alive documents that a query matches, without scoring and without reading columns.

#include <cstdint>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/query.hpp"

namespace quarrix::client {

// The matching alive documents over every segment of `searcher`, segment after segment on the
// calling thread; the first failing segment ends the count with its error.
Result<std::uint64_t> count_matches_on_executor(const Searcher& searcher, const Query& query);

}  // namespace quarrix::client
