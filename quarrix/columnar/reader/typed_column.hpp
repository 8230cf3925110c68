#pragma once
// Opened columns: a column index that maps documents to rows and the values of those rows, typed by
// the column's type code; bytes and string columns hold term ordinals over a term dictionary.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quarrix/columnar/column_index/column_index.hpp"
#include "quarrix/columnar/column_type.hpp"
#include "quarrix/columnar/column_values/column_values.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"

namespace quarrix::columnar {

template <typename T>
struct Column {
  ColumnIndex index;
  ColumnValuesPtr<T> values;

  // The values of one document, in row order (rows a damaged index names past the values are left out).
  std::vector<T> values_for_doc(std::uint32_t doc) const {
    const auto [start, end] = index.row_range(doc);
    std::vector<T> out;
    for (std::uint32_t r = start; r < std::min(end, values->num_rows()); ++r) out.push_back(values->get_val(r));
    return out;
  }
};

// Opens [column index][values][u32 index length] with the given value type.
template <typename T>
IoResult<Column<T>> open_column(const OwnedBytes& bytes, std::uint32_t columnar_version);

class DictionaryColumn {
 public:
  static IoResult<DictionaryColumn> open(const OwnedBytes& bytes, std::uint32_t columnar_version);

  // False when no term has this ordinal.
  IoResult<bool> bytes_for_ord(std::uint64_t ord, std::vector<std::uint8_t>& out) const;
  // As bytes_for_ord; "Not valid utf-8" (text left empty) when the term is not UTF-8.
  IoResult<bool> text_for_ord(std::uint64_t ord, std::string& out) const;

  const std::shared_ptr<const sstable::SSTableDictionary>& dictionary() const { return dictionary_; }
  const Column<std::uint64_t>& ordinal_column() const { return ordinals_; }
  std::uint64_t num_terms() const { return dictionary_->num_terms(); }

 private:
  DictionaryColumn(std::shared_ptr<const sstable::SSTableDictionary> d, Column<std::uint64_t> ords)
      : dictionary_(std::move(d)), ordinals_(std::move(ords)) {}
  std::shared_ptr<const sstable::SSTableDictionary> dictionary_;
  Column<std::uint64_t> ordinals_;
};

class ColumnHandle;

class TypedColumn {
 public:
  using Variant = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, DictionaryColumn>;

  static IoResult<TypedColumn> open(const ColumnHandle& handle);
  // From the column's bytes, already read.
  static IoResult<TypedColumn> open_bytes(const OwnedBytes& bytes, ColumnType type, std::uint32_t columnar_version);

  ColumnType column_type() const { return type_; }
  const Variant& variant() const { return v_; }
  template <typename C>
  const C* get_if() const { return std::get_if<C>(&v_); }

 private:
  TypedColumn(ColumnType type, Variant v) : type_(type), v_(std::move(v)) {}
  ColumnType type_;
  Variant v_;
};

}  // namespace quarrix::columnar
