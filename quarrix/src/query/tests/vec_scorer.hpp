/*
 * Walks an in-memory list by one index, which doc() and score() read and advance() moves until it
 * stops at the list's end.
 */
#pragma once
// Test-only scorer over a sorted list of (doc, score) pairs, using every DocSet default.

#include <utility>
#include <vector>

#include "quarrix/src/query/scorer.hpp"

namespace quarrix::testing {

class VecScorer final : public Scorer {
 public:
  explicit VecScorer(std::vector<std::pair<DocId, Score>> docs) : docs_(std::move(docs)) {}
  explicit VecScorer(const std::vector<DocId>& docs) {
    for (DocId d : docs) docs_.emplace_back(d, 1.0F);
  }

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_].first : TERMINATED_DOC; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  // Reads without a bounds check, so a document must be current: doc() may not be TERMINATED_DOC.
  Score score() override { return docs_[pos_].second; }
  // Stops growing at docs_.size(), since advance() past the end leaves pos_ alone.
  std::size_t advances() const { return pos_; }

 private:
  std::vector<std::pair<DocId, Score>> docs_;
  std::size_t pos_ = 0;
};

}  // namespace quarrix::testing
