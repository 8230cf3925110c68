#pragma once
// The range weight over the inverted index: every key of the field between the bounds contributes its
// documents to a bit set of the segment, handed out with one constant score.

#include <optional>

#include "quarrix/src/query/range_query/bounds.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {

class TermRangeWeight final : public QueryWeight {
 public:
  TermRangeWeight(Field field, KeyBytesBound lower, KeyBytesBound upper, std::optional<std::uint64_t> limit = {})
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  Field field_;
  KeyBytesBound lower_;
  KeyBytesBound upper_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace quarrix
