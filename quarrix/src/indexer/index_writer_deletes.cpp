// Deleting by term, kept apart from the document side of the writer.
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace quarrix {

// The term is compiled as a TermQuery against the schema alone, with scoring disabled, and the
// resulting weight is what the queue carries.
Opstamp IndexWriter::delete_term(const Term& term) {
  TermQuery query(term, RecordOption::Basic);
  auto weight = query.weight(ScoringMode::disabled(index_.schema()));
  const Opstamp opstamp = opstamps_->next_opstamp();
  // A failed weight is discarded with its error, so the returned opstamp does not tell whether a
  // delete was queued.
  if (weight) delete_queue_->push(DeleteOperation{opstamp, std::shared_ptr<const QueryWeight>(std::move(*weight))});
  return opstamp;
}

Result<Opstamp> IndexWriter::delete_query(const Query& query) {
  auto weight = query.weight(ScoringMode::disabled(index_.schema()));
  if (!weight) return fail(weight.error());
  // Taken only once the weight exists, so a refused query leaves the counter untouched.
  const Opstamp opstamp = opstamps_->next_opstamp();
  delete_queue_->push(DeleteOperation{opstamp, std::shared_ptr<const QueryWeight>(std::move(*weight))});
  return opstamp;
}

}  // namespace quarrix
