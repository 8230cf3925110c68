#pragma once
// Which rows of a column belong to which document: every document one row (Full), zero or one
// (Optional), or any number (Multivalued).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/column_index/optional_index.hpp"
#include "quarrix/columnar/column_values/column_values.hpp"

namespace quarrix::columnar {

enum class Cardinality : std::uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

using RowRange = std::pair<std::uint32_t, std::uint32_t>;

class MultivaluedIndex {
 public:
  // The written form: the documents with values and one start row per such document plus one.
  static IoResult<MultivaluedIndex> open(const OwnedBytes& bytes);
  // The version 1 form: start rows indexed directly by document.
  static IoResult<MultivaluedIndex> open_v1(const OwnedBytes& bytes);

  bool has_value(std::uint32_t doc) const;
  RowRange row_range(std::uint32_t doc) const;
  RowRange doc_range_to_row_range(std::uint32_t doc_start, std::uint32_t doc_end) const;
  // Turns ascending row ids into the documents owning them, once per document.
  void select_batch(std::vector<std::uint32_t>& rows, std::uint32_t doc_start) const;

  const std::optional<OptionalIndex>& optional_index() const { return optional_; }
  const ColumnValuesPtr<std::uint32_t>& start_rows() const { return start_rows_; }

 private:
  MultivaluedIndex(std::optional<OptionalIndex> optional, ColumnValuesPtr<std::uint32_t> start_rows)
      : optional_(std::move(optional)), start_rows_(std::move(start_rows)) {
    total_rows_ = start_rows_->num_rows() == 0 ? 0 : start_rows_->get_val(start_rows_->num_rows() - 1);
  }
  std::uint32_t start(std::uint32_t i) const { return start_rows_->get_val(i); }
  // Damaged start rows must not hand out rows past the column or ranges that run backwards.
  RowRange clamp(std::uint32_t s, std::uint32_t e) const {
    e = std::min(e, total_rows_);
    return {std::min(s, e), e};
  }
  std::uint32_t num_entries() const { return start_rows_->num_rows(); }

  std::optional<OptionalIndex> optional_;
  ColumnValuesPtr<std::uint32_t> start_rows_;
  std::uint32_t total_rows_ = 0;
};

class ColumnIndex {
 public:
  struct Empty {
    std::uint32_t num_docs = 0;
  };
  struct Full {};
  using Variant = std::variant<Empty, Full, OptionalIndex, MultivaluedIndex>;

  explicit ColumnIndex(Variant v) : v_(std::move(v)) {}
  static IoResult<ColumnIndex> open(const OwnedBytes& bytes, std::uint32_t columnar_version);

  const Variant& variant() const { return v_; }
  // Empty and Full report Full, as neither is ever stored as anything else.
  Cardinality cardinality() const;
  bool has_value(std::uint32_t doc) const;
  RowRange row_range(std::uint32_t doc) const;
  RowRange doc_range_to_row_range(std::uint32_t doc_start, std::uint32_t doc_end) const;
  void select_batch(std::vector<std::uint32_t>& rows, std::uint32_t doc_start) const;

 private:
  Variant v_;
};

// What serialization writes; the sequences may be walked more than once.
struct WritableColumnIndex {
  struct Full {};
  struct Optional {
    const Iterable<std::uint32_t>* docs;
    std::uint32_t num_docs;
  };
  struct Multivalued {
    const Iterable<std::uint32_t>* docs;
    std::uint32_t num_docs;
    const Iterable<std::uint32_t>* start_rows;
  };
  std::variant<Full, Optional, Multivalued> v;
};

// Writes the stored column index and returns its byte count.
IoResult<std::uint32_t> serialize_column_index(const WritableColumnIndex& index, ByteSink& sink);

}  // namespace quarrix::columnar
