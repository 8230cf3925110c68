/*
 * Works out a merged column's index in two steps: the cardinality first, then lazy sequences of
 * the new rows that hold values and of their start rows. Stacked merges walk segment after segment
 * and shift rows by an offset, while shuffled merges look up the old row behind each new row. Both
 * sequences of a mapping have to skip the same valueless rows, because entries are paired by
 * position. They borrow the index list and the mapping, and keep their running state local to a
 * call, so they can be iterated more than once.
 */
#include "quarrix/columnar/merge/merged_column_index.hpp"

#include <algorithm>
#include <stdexcept>

namespace quarrix::columnar {
namespace {

std::uint32_t num_docs_of(const ColumnIndex& index, std::uint32_t segment_rows) {
  if (auto* e = std::get_if<ColumnIndex::Empty>(&index.variant())) return e->num_docs;
  return segment_rows;
}

// Cardinality without looking at documents; Empty counts as optional when it has documents.
Cardinality own_cardinality(const ColumnIndex& index) {
  // Looks at the stored kind alone, so the result is an upper bound: an OptionalIndex whose
  // documents all have a value still counts as Optional. An Empty index over zero documents is
  // Full, which keeps a segment without rows from making the merged column Optional.
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ColumnIndex::Empty>) return v.num_docs > 0 ? Cardinality::Optional : Cardinality::Full;
        else if constexpr (std::is_same_v<V, ColumnIndex::Full>) return Cardinality::Full;
        else if constexpr (std::is_same_v<V, OptionalIndex>) return Cardinality::Optional;
        else return Cardinality::Multivalued;
      },
      index.variant());
}

Cardinality classify(std::uint32_t len) {
  return len == 1 ? Cardinality::Full : len == 0 ? Cardinality::Optional : Cardinality::Multivalued;
}

// Rows per segment under a stacked mapping.
std::uint32_t stacked_rows(const MergeMapping& m, std::size_t s) {
  // With cumulative counts {3, 5, 9}, segment 1 has 5 - 3 = 2 rows.
  return m.stacked()->cumulative_row_counts.at(s) - m.stacked_offset(s);
}

// Calls visit(doc, value count) for each document with at least one value of one segment's index.
template <typename F>
void for_each_doc_with_values(const ColumnIndex& index, std::uint32_t n, F&& visit) {
  // Documents come in ascending order. An Empty index matches no branch and visits nothing, and n
  // is used for Full alone, since the other kinds know their own extent.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ColumnIndex::Full>) {
          for (std::uint32_t d = 0; d < n; ++d) visit(d, 1u);
        } else if constexpr (std::is_same_v<V, OptionalIndex>) {
          auto cursor = v.select_cursor();
          for (std::uint32_t r = 0; r < v.num_non_null(); ++r) visit(cursor.select(r), 1u);
        } else if constexpr (std::is_same_v<V, MultivaluedIndex>) {
          const auto& starts = v.start_rows();
          const std::uint32_t entries = starts->num_rows();
          if (const auto& opt = v.optional_index()) {
            auto cursor = opt->select_cursor();
            // Here k ranks the non-null documents, and the values of the k-th one span starts k to
            // k + 1. The smaller bound keeps k + 1 inside the start rows, and the zero test stops
            // entries - 1 from wrapping.
            const std::uint32_t k_end = std::min(opt->num_non_null(), entries == 0 ? 0u : entries - 1);
            for (std::uint32_t k = 0; k < k_end; ++k) {
              const std::uint32_t a = starts->get_val(k), b = starts->get_val(k + 1);
              if (b > a) visit(cursor.select(k), b - a);
            }
          } else {
            for (std::uint32_t d = 0; d + 1 < entries; ++d) {
              // Equal neighbours mean a document without values: starts {0, 2, 2, 5} visit
              // document 0 with 2 values and document 2 with 3.
              const std::uint32_t a = starts->get_val(d), b = starts->get_val(d + 1);
              if (b > a) visit(d, b - a);
            }
          }
        }
      },
      index.variant());
}

class StackedDocs final : public Iterable<std::uint32_t> {
 public:
  StackedDocs(const std::vector<const ColumnIndex*>& idx, const MergeMapping& m) : idx_(idx), m_(m) {}
  void for_each(const std::function<void(std::uint32_t)>& visit) const override {
    for (std::size_t s = 0; s < idx_.size(); ++s) {
      const std::uint32_t off = m_.stacked_offset(s);
      for_each_doc_with_values(*idx_[s], stacked_rows(m_, s), [&](std::uint32_t d, std::uint32_t) { visit(off + d); });
    }
  }

 private:
  const std::vector<const ColumnIndex*>& idx_;
  const MergeMapping& m_;
};

// Yields one entry more than StackedDocs: a leading 0, then the running total after each document
// with values. Counts 2, 1 and 3 give 0, 2, 3, 6. The total carries on across segments because
// their values are stacked too.
class StackedStartRows final : public Iterable<std::uint32_t> {
 public:
  StackedStartRows(const std::vector<const ColumnIndex*>& idx, const MergeMapping& m) : idx_(idx), m_(m) {}
  void for_each(const std::function<void(std::uint32_t)>& visit) const override {
    std::uint32_t sum = 0;
    visit(0);
    for (std::size_t s = 0; s < idx_.size(); ++s) {
      for_each_doc_with_values(*idx_[s], stacked_rows(m_, s), [&](std::uint32_t, std::uint32_t count) {
        sum += count;
        visit(sum);
      });
    }
  }

 private:
  const std::vector<const ColumnIndex*>& idx_;
  const MergeMapping& m_;
};

class ShuffledDocs final : public Iterable<std::uint32_t> {
 public:
  ShuffledDocs(const std::vector<const ColumnIndex*>& idx, const MergeMapping& m) : idx_(idx), m_(m) {}
  void for_each(const std::function<void(std::uint32_t)>& visit) const override {
    const auto& rows = m_.shuffled()->new_to_old;
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      const auto& a = rows[i];
      // The position i is the new row, so the output ascends however the old rows are ordered.
      if (idx_.at(a.segment_ord)->has_value(a.row_id)) visit(i);
    }
  }

 private:
  const std::vector<const ColumnIndex*>& idx_;
  const MergeMapping& m_;
};

class ShuffledStartRows final : public Iterable<std::uint32_t> {
 public:
  ShuffledStartRows(const std::vector<const ColumnIndex*>& idx, const MergeMapping& m) : idx_(idx), m_(m) {}
  void for_each(const std::function<void(std::uint32_t)>& visit) const override {
    std::uint32_t sum = 0;
    visit(0);
    for (const auto& a : m_.shuffled()->new_to_old) {
      const auto [start, end] = idx_.at(a.segment_ord)->row_range(a.row_id);
      // A row without values adds no entry, in step with the has_value test of ShuffledDocs; an
      // extra one would shift later start rows against their documents.
      if (end > start) {
        sum += end - start;
        visit(sum);
      }
    }
  }

 private:
  const std::vector<const ColumnIndex*>& idx_;
  const MergeMapping& m_;
};

}  // namespace

// Taking the maximum lets the loosest segment win, which relies on the order Full, Optional,
// Multivalued. An empty list gives Full.
Cardinality merged_column_cardinality(const std::vector<const ColumnIndex*>& indexes, const MergeMapping& mapping) {
  Cardinality result = Cardinality::Full;
  if (mapping.stacked()) {
    for (const auto* index : indexes) result = std::max(result, own_cardinality(*index));
    return result;
  }
  const auto& alive = mapping.shuffled()->alive;
  const std::size_t n = std::min(alive.size(), indexes.size());
  for (std::size_t s = 0; s < n && result != Cardinality::Multivalued; ++s) {
    const ColumnIndex& index = *indexes[s];
    const Cardinality own = own_cardinality(index);
    // With no deleted rows, or with one value in every row, deletions cannot tighten the
    // cardinality, so the walk is skipped.
    if (!alive[s] || std::holds_alternative<ColumnIndex::Full>(index.variant()) || own == Cardinality::Full) {
      result = std::max(result, own);
      continue;
    }
    // Walk the alive documents, stopping once the segment's own cardinality is reached.
    Cardinality seen = Cardinality::Full;
    const BitSet& set = *alive[s];
    const std::uint32_t docs = num_docs_of(index, set.max_value());
    // Deletions can tighten the result: if documents 0 and 2 have one value and the valueless
    // document 1 is deleted, seen stays Full although own is Optional.
    for (std::uint32_t d = 0; d < std::min(docs, set.max_value()) && seen < own; ++d) {
      if (!set.contains(d)) continue;
      const auto [start, end] = index.row_range(d);
      seen = std::max(seen, classify(end > start ? end - start : 0));
    }
    result = std::max(result, std::min(seen, own));
  }
  return result;
}

// The sequences are built on the member indexes_, not on the parameter, so the caller's vector may
// go away, but this object must stay in place and the mapping must outlive it.
MergedColumnIndex::MergedColumnIndex(const std::vector<const ColumnIndex*>& indexes, const MergeMapping& mapping)
    : indexes_(indexes), mapping_(mapping), cardinality_(merged_column_cardinality(indexes_, mapping_)) {
  const std::uint32_t num_docs = mapping_.num_new_rows();
  if (cardinality_ == Cardinality::Full) {
    writable_.v = WritableColumnIndex::Full{};
    return;
  }
  if (mapping_.stacked()) {
    docs_ = std::make_unique<StackedDocs>(indexes_, mapping_);
    start_rows_ = std::make_unique<StackedStartRows>(indexes_, mapping_);
  } else {
    docs_ = std::make_unique<ShuffledDocs>(indexes_, mapping_);
    start_rows_ = std::make_unique<ShuffledStartRows>(indexes_, mapping_);
  }
  if (cardinality_ == Cardinality::Optional) {
    writable_.v = WritableColumnIndex::Optional{docs_.get(), num_docs};
  } else {
    writable_.v = WritableColumnIndex::Multivalued{docs_.get(), num_docs, start_rows_.get()};
  }
}

}  // namespace quarrix::columnar
