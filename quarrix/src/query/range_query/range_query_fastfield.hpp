#pragma once
// The range weight over a fast field: the bounds become an inclusive range of stored column values
// (term ordinals for text and bytes, per-path columns for JSON), and the column is walked window by
// window, collecting the documents whose values fall inside. Every match scores the boost.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/query/range_query/bounds.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {

class FastFieldReaders;

class FastFieldRangeWeight final : public QueryWeight {
 public:
  explicit FastFieldRangeWeight(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // "Const" with the score of a matching document.
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  BoundsRange<Term> bounds_;
};

// The number of documents a column covers, by its index kind.
std::uint32_t column_doc_count(const columnar::ColumnIndex& index, std::uint32_t num_rows);

// The documents of one column whose values lie in [low, high], loaded a window at a time. Windows
// start at 128 documents and double up to 100,000; a long seek starts a new small window at its target.
template <typename V>
class RangeDocSet final : public Scorer {
 public:
  RangeDocSet(columnar::Column<V> column, V low, V high, Score boost, bool exhausted)
      : column_(std::move(column)), low_(low), high_(high), boost_(boost) {
    num_docs_ = column_doc_count(column_.index, column_.values->num_rows());
    loaded_.reserve(32);
    if (exhausted) {
      next_fetch_start_ = TERMINATED_DOC;
    } else {
      fetch_block();
    }
  }

  DocId advance() override {
    ++cursor_;
    if (cursor_ >= loaded_.size()) {
      cursor_ = loaded_.size();
      fetch_block();
    }
    return doc();
  }
  DocId seek(DocId target) override {
    if (!(last_seek_ && target >= *last_seek_ && target - *last_seek_ < 128)) fetch_horizon_ = 128;
    if (next_fetch_start_ < target) next_fetch_start_ = target;
    for (;;) {
      while (cursor_ < loaded_.size() && loaded_[cursor_] < target) ++cursor_;
      if (cursor_ < loaded_.size() || next_fetch_start_ >= num_docs_) break;
      fetch_block();
    }
    last_seek_ = target;
    return doc();
  }
  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED_DOC; }
  std::uint32_t size_hint() const override { return num_docs_ / 10; }
  std::uint64_t cost() const override { return static_cast<std::uint64_t>(static_cast<double>(num_docs_) * 0.8); }
  Score score() override { return boost_; }

 private:
  void fetch_block() {
    if (next_fetch_start_ >= num_docs_ || cursor_ < loaded_.size()) return;
    for (;;) {
      const std::optional<DocId> last = loaded_.empty() ? std::nullopt : std::optional<DocId>(loaded_.back());
      loaded_.clear();
      cursor_ = 0;
      const std::uint32_t start = next_fetch_start_;
      const std::uint32_t end =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{start} + fetch_horizon_, num_docs_));
      const auto [row_start, row_end] = column_.index.doc_range_to_row_range(start, end);
      column_.values->rows_in_value_range(low_, high_, row_start, row_end, loaded_);
      column_.index.select_batch(loaded_, start);
      if (last) {
        while (cursor_ < loaded_.size() && loaded_[cursor_] == *last) ++cursor_;
      }
      next_fetch_start_ = end;
      if (end >= num_docs_) return;
      fetch_horizon_ = std::min<std::uint32_t>(fetch_horizon_ * 2, 100000);
      if (cursor_ < loaded_.size()) return;
    }
  }

  std::vector<DocId> loaded_;
  std::size_t cursor_ = 0;
  std::optional<DocId> last_seek_;
  columnar::Column<V> column_;
  V low_;
  V high_;
  Score boost_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t next_fetch_start_ = 0;
  std::uint32_t fetch_horizon_ = 128;
};

}  // namespace quarrix
