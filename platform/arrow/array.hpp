#pragma once
// Immutable Arrow arrays. `ArrayData` holds the columnar layout (buffers shared with whoever else
// uses them); `Array` is the cheap-to-copy handle with typed accessors.
//
// Buffer layout per type, in order (a missing validity bitmap means "no nulls"):
//   Null                          none
//   Boolean, integers, floats,
//   Timestamp                     validity, values
//   Utf8, Binary                  validity, int32 offsets, value bytes
//   LargeUtf8                     validity, int64 offsets, value bytes
//   Struct                        validity            (children: one per field)
//   List, Map                     validity, int32 offsets (children: the items / the entries struct)
//
// `offset` shifts every index into the buffers; for Struct it applies to the children as well,
// for List and Map the offsets buffer indexes the child directly.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/bitmap.hpp"
#include "platform/arrow/buffer.hpp"
#include "platform/arrow/data_type.hpp"

namespace plat::arrow {

struct ArrayData;
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  DataTypePtr type;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  std::vector<BufferPtr> buffers;
  std::vector<ArrayDataPtr> children;
};

// Number of buffers the layout of `id` has (see the table above).
int layout_buffer_count(TypeId id);

class Array {
 public:
  Array() = default;
  explicit Array(ArrayDataPtr data);

  bool empty_handle() const { return data_ == nullptr; }
  const ArrayDataPtr& data() const { return data_; }
  const DataTypePtr& type() const { return data_->type; }
  std::int64_t length() const { return data_->length; }
  std::int64_t null_count() const { return data_->null_count; }
  std::int64_t offset() const { return data_->offset; }

  bool is_null(std::int64_t i) const {
    if (data_->type->id() == TypeId::Null) return true;
    const auto& validity = data_->buffers.empty() ? nullptr : data_->buffers[0];
    return validity && !bits::get(validity->data(), data_->offset + i);
  }
  bool is_valid(std::int64_t i) const { return !is_null(i); }

  // Boolean arrays.
  bool bool_value(std::int64_t i) const {
    require(TypeId::Boolean);
    return bits::get(data_->buffers[1]->data(), data_->offset + i);
  }

  // Fixed-width arrays: T must have the type's width (int64_t for Timestamp).
  template <typename T>
  T value(std::int64_t i) const {
    if (data_->type->bit_width() != static_cast<int>(sizeof(T) * 8) || data_->type->id() == TypeId::Boolean) {
      throw std::logic_error("arrow array of " + data_->type->to_string() + " read with a wrong width");
    }
    T out;
    std::memcpy(&out, data_->buffers[1]->data() + (data_->offset + i) * sizeof(T), sizeof(T));
    return out;
  }

  // Utf8, LargeUtf8 and Binary arrays.
  std::string_view string_value(std::int64_t i) const;

  // List and Map arrays: the range [begin, end) of element `i` in `values()`.
  std::pair<std::int64_t, std::int64_t> list_range(std::int64_t i) const;
  // List: the item array; Map: the entries struct array. Not sliced: index with `list_range`.
  Array values() const;

  // Struct arrays: field `k`, cut to this array's rows.
  Array field(std::size_t k) const;

  Array slice(std::int64_t offset, std::int64_t length) const;

  // Same type, same length, same nulls and the same values (fixed-width values compared bit for bit).
  bool equals(const Array& other) const;

  // A short rendering for diagnostics, e.g. [1, null, 3] or ["a", ""].
  std::string to_string() const;

 private:
  void require(TypeId id) const {
    if (data_->type->id() != id) {
      throw std::logic_error("arrow array of " + data_->type->to_string() + " used as " +
                             std::string(type_id_name(id)));
    }
  }

  ArrayDataPtr data_;
};

}  // namespace plat::arrow
