#pragma once
// The column index of a merged column, computed from the segments' indexes and the merge mapping:
// its cardinality and the sequences it is written from, none of them materialised.

#include <cstdint>
#include <memory>
#include <vector>

#include "quarrix/columnar/column_index/column_index.hpp"
#include "quarrix/columnar/merge/merge_mapping.hpp"

namespace quarrix::columnar {

// Owns the sequences the WritableColumnIndex points at; borrows the indexes and the mapping.
class MergedColumnIndex {
 public:
  // `indexes` has one entry per segment (absent columns as Empty with the segment's row count).
  MergedColumnIndex(const std::vector<const ColumnIndex*>& indexes, const MergeMapping& mapping);

  Cardinality cardinality() const { return cardinality_; }
  const WritableColumnIndex& writable() const { return writable_; }

 private:
  std::vector<const ColumnIndex*> indexes_;
  const MergeMapping& mapping_;
  Cardinality cardinality_;
  std::unique_ptr<Iterable<std::uint32_t>> docs_;
  std::unique_ptr<Iterable<std::uint32_t>> start_rows_;
  WritableColumnIndex writable_;
};

Cardinality merged_column_cardinality(const std::vector<const ColumnIndex*>& indexes, const MergeMapping& mapping);

}  // namespace quarrix::columnar
