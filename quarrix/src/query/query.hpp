#pragma once
// Query: what to look for. Immutable once built; compiled under a scoring mode into a QueryWeight.
// Debug texts follow one notation for every kind (see `fmt`).

#include <cstdint>
#include <memory>
#include <string>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/query/explanation.hpp"
#include "quarrix/src/query/function_ref.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/weight.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix {

class Searcher;

// A document within a searcher: the position of its segment reader, then its id in that segment.
struct DocAddress {
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend bool operator==(const DocAddress&, const DocAddress&) = default;
};

// Called once per term a query looks up, with whether the query needs the term's positions.
using TermVisitor = FunctionRef<void(const Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;

  // A deep copy.
  virtual std::unique_ptr<Query> clone_query() const = 0;
  // The debug text of the query.
  virtual std::string fmt() const = 0;
  virtual Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const = 0;
  // Compiles with scoring enabled over `searcher` and explains the document at `address`; a segment
  // ordinal past the searcher's segments is InvalidArgument.
  virtual Result<ScoreExplanation> explain(const Searcher& searcher, DocAddress address) const;
  // The matching alive documents of every segment (compiled with scoring disabled).
  virtual Result<std::uint64_t> count(const Searcher& searcher) const;
  virtual void query_terms(TermVisitor visitor) const { (void)visitor; }

 protected:
  Query() = default;
  Query(const Query&) = default;
  Query& operator=(const Query&) = default;
};

template <typename T>
const T* query_as(const Query& query) {
  return dynamic_cast<const T*>(&query);
}
template <typename T>
T* query_as(Query& query) {
  return dynamic_cast<T*>(&query);
}
template <typename T>
std::unique_ptr<T> take_query_as(std::unique_ptr<Query>& query) {
  if (T* t = dynamic_cast<T*>(query.get())) {
    (void)query.release();
    return std::unique_ptr<T>(t);
  }
  return nullptr;
}

// InvalidArgument for an address whose segment ordinal is past the searcher's segments.
tl::unexpected<QuarrixError> segment_ordinal_error(const Searcher& searcher, DocAddress address);

// The shortest decimal text that reads back as the same f32: 2.0 prints as 2, 0.5 as 0.5.
std::string shortest_decimal(float value);

}  // namespace quarrix
