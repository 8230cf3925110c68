#pragma once
// Values too long to be a term. The postings writer leaves out any token longer than kMaxTokenLen
// (and any key longer than the term table holds), so a raw text value of that length has no term at
// all and a term or pattern query cannot find its document. The fast column of such a field keeps
// every value whole: from it a filter learns, per segment, which documents hold a long value and
// adds them to what its terms find.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/postings/postings_writer.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {

// The longest token the index holds as a term.
inline constexpr std::size_t kLongestIndexedToken = kMaxTokenLen;

// Whether the index can hold `term`, made of a token of `token_size` bytes: the token is not longer
// than kLongestIndexedToken and the indexer's key of the term fits its term table (for a JSON string
// the key holds a path id of 4 bytes, so a few bytes less of the token fit).
bool is_indexable_term(const Term& term, std::size_t token_size);

// The term ordinals, ascending, of the values longer than kLongestIndexedToken in the string column
// of `field_name` in this segment (empty when the segment has none or no such column). Found by
// reading the column's dictionary once per segment and field; later calls are answered from memory.
Result<std::shared_ptr<const std::vector<std::uint64_t>>> long_value_ordinals(const SegmentReader& reader,
                                                                                const std::string& field_name);

// Forgets what long_value_ordinals remembered (tests, and readers of rewritten indexes in one process).
void clear_long_value_cache();

// The documents of `inner`, and on segments whose fast column of `field_name` holds values longer
// than an indexed token, also every document holding such a value. On segments without long values
// it runs exactly as `inner`. Every document scores the boost. It prints as `inner`: what it adds
// depends on the segments read, not on the request.
class WithLongValuesQuery final : public Query {
 public:
  WithLongValuesQuery(std::unique_ptr<Query> inner, std::string field_name)
      : inner_(std::move(inner)), field_name_(std::move(field_name)) {}

  std::unique_ptr<Query> clone_query() const override {
    return std::make_unique<WithLongValuesQuery>(inner_->clone_query(), field_name_);
  }
  std::string fmt() const override { return inner_->fmt(); }
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override { inner_->query_terms(visitor); }

  const Query& inner() const { return *inner_; }
  const std::string& field_name() const { return field_name_; }

 private:
  std::unique_ptr<Query> inner_;
  std::string field_name_;
};

}  // namespace quarrix::client
