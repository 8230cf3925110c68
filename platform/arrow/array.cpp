/*
 * Reads, compares, cuts and prints columnar arrays straight from their buffers. The Array methods
 * check the type and hand the work to helpers on ArrayData, which call themselves for nested
 * types. Helpers take indexes relative to the array and add its offset themselves; for struct
 * children the parent's offset is added first, for list and map children the positions come from
 * the offsets buffer. Nothing here checks buffer sizes, so the layout has to be valid beforehand.
 * Slices share buffers and children and differ only in their window and null count.
 */
#include "platform/arrow/array.hpp"

#include <cstdio>

namespace plat::arrow {

namespace {

// The Null type has no buffers, so it is decided before any bitmap is looked up. A set bit means
// valid: with offset 3 and `i` 2, bit 5 is read.
bool element_is_null(const ArrayData& a, std::int64_t i) {
  if (a.type->id() == TypeId::Null) return true;
  const auto& validity = a.buffers.empty() ? nullptr : a.buffers[0];
  return validity && !bits::get(validity->data(), a.offset + i);
}

// Element `i` lies between two neighbouring offsets, so n elements need n + 1 entries. With
// offsets 0, 3, 3, 7, element 1 is {3, 3}, which is empty, and element 2 is {3, 7}. The memcpy
// lets the buffer have any alignment.
template <typename O>
std::pair<std::int64_t, std::int64_t> offsets_at(const ArrayData& a, std::int64_t i) {
  const auto* offsets = a.buffers[1]->data() + (a.offset + i) * sizeof(O);
  O begin, end;
  std::memcpy(&begin, offsets, sizeof(O));
  std::memcpy(&end, offsets + sizeof(O), sizeof(O));
  return {static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end)};
}

// Only LargeUtf8 has 64-bit offsets; lists and maps use the 32-bit form just like Utf8 and Binary.
std::pair<std::int64_t, std::int64_t> range_of(const ArrayData& a, std::int64_t i) {
  return a.type->id() == TypeId::LargeUtf8 ? offsets_at<std::int64_t>(a, i) : offsets_at<std::int32_t>(a, i);
}

// The view points into the value buffer and is valid only as long as that buffer lives.
std::string_view bytes_of(const ArrayData& a, std::int64_t i) {
  auto [begin, end] = range_of(a, i);
  return {reinterpret_cast<const char*>(a.buffers[2]->data()) + begin, static_cast<std::size_t>(end - begin)};
}

// Element `i` of `a` equals element `j` of `b`; both indexes exclude the arrays' own offsets.
bool element_equals(const ArrayData& a, std::int64_t i, const ArrayData& b, std::int64_t j) {
  const bool a_null = element_is_null(a, i);
  if (a_null != element_is_null(b, j)) return false;
  // Two nulls are equal whatever bytes lie under them, so value buffers are not read for null
  // elements.
  if (a_null) return true;
  const auto id = a.type->id();
  switch (id) {
    case TypeId::Null:
      return true;
    case TypeId::Boolean:
      return bits::get(a.buffers[1]->data(), a.offset + i) == bits::get(b.buffers[1]->data(), b.offset + j);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
      return bytes_of(a, i) == bytes_of(b, j);
    case TypeId::Struct:
      for (std::size_t k = 0; k < a.children.size(); ++k) {
        // The parent's offset goes into the child's index, and the child adds its own: parent
        // offset 2, child offset 1 and `i` 0 read position 3. Walking both by the field count of
        // `a` relies on the types being equal.
        if (!element_equals(*a.children[k], a.offset + i, *b.children[k], b.offset + j)) return false;
      }
      return true;
    case TypeId::List:
    case TypeId::Map: {
      auto [a_begin, a_end] = range_of(a, i);
      auto [b_begin, b_end] = range_of(b, j);
      // Only lengths and items count, not positions: items [2, 4) of one array can equal [0, 2) of
      // another. Map entries are compared in stored order, so the same pairs in another order are
      // unequal.
      if (a_end - a_begin != b_end - b_begin) return false;
      for (std::int64_t k = 0; k < a_end - a_begin; ++k) {
        if (!element_equals(*a.children[0], a_begin + k, *b.children[0], b_begin + k)) return false;
      }
      return true;
    }
    default: {
      // Comparing raw bytes makes a NaN equal to one with the same bits, while 0.0 and -0.0
      // differ. Boolean must not get here, as its values are single bits.
      const auto width = static_cast<std::size_t>(a.type->bit_width() / 8);
      return std::memcmp(a.buffers[1]->data() + (a.offset + i) * width, b.buffers[1]->data() + (b.offset + j) * width,
                         width) == 0;
    }
  }
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Other bytes, such as line breaks or
// arbitrary Binary data, pass through unchanged.
void quote(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

template <typename T>
T load(const ArrayData& a, std::int64_t i) {
  T out;
  std::memcpy(&out, a.buffers[1]->data() + (a.offset + i) * sizeof(T), sizeof(T));
  return out;
}

// Declared ahead because render_range and render_element call each other for nested lists.
void render_element(const ArrayData& a, std::int64_t i, std::string& out);

void render_range(const ArrayData& a, std::int64_t begin, std::int64_t end, std::string& out) {
  out += '[';
  for (std::int64_t k = begin; k < end; ++k) {
    if (k > begin) out += ", ";
    render_element(a, k, out);
  }
  out += ']';
}

void render_element(const ArrayData& a, std::int64_t i, std::string& out) {
  if (element_is_null(a, i)) {
    out += "null";
    return;
  }
  char number[64];
  switch (a.type->id()) {
    case TypeId::Boolean:
      out += bits::get(a.buffers[1]->data(), a.offset + i) ? "true" : "false";
      return;
    case TypeId::Int8: out += std::to_string(load<std::int8_t>(a, i)); return;
    case TypeId::Int16: out += std::to_string(load<std::int16_t>(a, i)); return;
    case TypeId::Int32: out += std::to_string(load<std::int32_t>(a, i)); return;
    case TypeId::Int64:
    case TypeId::Timestamp: out += std::to_string(load<std::int64_t>(a, i)); return;
    case TypeId::UInt8: out += std::to_string(load<std::uint8_t>(a, i)); return;
    case TypeId::UInt16: out += std::to_string(load<std::uint16_t>(a, i)); return;
    case TypeId::UInt32: out += std::to_string(load<std::uint32_t>(a, i)); return;
    case TypeId::UInt64: out += std::to_string(load<std::uint64_t>(a, i)); return;
    case TypeId::Float32:
      // Nine significant digits for float, and 17 for double below, are enough to tell any two
      // different finite values apart.
      std::snprintf(number, sizeof number, "%.9g", static_cast<double>(load<float>(a, i)));
      out += number;
      return;
    case TypeId::Float64:
      std::snprintf(number, sizeof number, "%.17g", load<double>(a, i));
      out += number;
      return;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
      quote(out, bytes_of(a, i));
      return;
    case TypeId::Struct:
      out += '{';
      for (std::size_t k = 0; k < a.children.size(); ++k) {
        if (k > 0) out += ", ";
        // Names come from the type and values from the child arrays. A map is printed as a list of
        // such entry structs.
        out += a.type->children()[k].name() + ": ";
        render_element(*a.children[k], a.offset + i, out);
      }
      out += '}';
      return;
    case TypeId::List:
    case TypeId::Map: {
      auto [begin, end] = range_of(a, i);
      render_range(*a.children[0], begin, end, out);
      return;
    }
    case TypeId::Null:
      return;
    default:  // unreadable types never have arrays
      return;
  }
}

}  // namespace

// Counts slots, not present buffers: the validity slot is included even when its pointer is null.
// Lists and maps fall under the default, with validity and offsets, as their items live in a
// child.
int layout_buffer_count(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return 0;
    case TypeId::Struct:
      return 1;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
      return 3;
    default:
      return 2;
  }
}

Array::Array(ArrayDataPtr data) : data_(std::move(data)) {
  if (!data_ || !data_->type) throw std::invalid_argument("arrow array without data");
}

// Checks the type but neither the index nor nullness; callers ask is_null first if it matters.
std::string_view Array::string_value(std::int64_t i) const {
  if (!data_->type->is_binary_like()) {
    throw std::logic_error("arrow array of " + data_->type->to_string() + " read as text");
  }
  return bytes_of(*data_, i);
}

std::pair<std::int64_t, std::int64_t> Array::list_range(std::int64_t i) const {
  if (data_->type->id() != TypeId::List && data_->type->id() != TypeId::Map) {
    throw std::logic_error("arrow array of " + data_->type->to_string() + " read as a list");
  }
  return offsets_at<std::int32_t>(*data_, i);
}

Array Array::values() const {
  if (data_->type->id() != TypeId::List && data_->type->id() != TypeId::Map) {
    throw std::logic_error("arrow array of " + data_->type->to_string() + " has no values child");
  }
  return Array(data_->children.at(0));
}

Array Array::field(std::size_t k) const {
  require(TypeId::Struct);
  // The struct's window also applies to its children, so the child is cut to keep row `i` aligned:
  // offset 2 and length 3 take child rows 2 to 4. A child that is too short makes slice throw.
  // Nulls of the struct itself are not carried into the field.
  return Array(data_->children.at(k)).slice(data_->offset, data_->length);
}

Array Array::slice(std::int64_t offset, std::int64_t length) const {
  // Compares against the remaining rows instead of adding, since offset + length could overflow.
  // For 5 rows, offset 3 with length 3 throws because 3 > 2, while offset 5 with length 0 gives an
  // empty slice.
  if (offset < 0 || length < 0 || offset > data_->length || length > data_->length - offset) {
    throw std::out_of_range("arrow array slice outside the array");
  }
  // Copies only the descriptor. Children stay uncut, because the new offset is applied to them on
  // reading.
  auto sliced = std::make_shared<ArrayData>(*data_);
  sliced->offset = data_->offset + offset;
  sliced->length = length;
  if (data_->type->id() == TypeId::Null) {
    sliced->null_count = length;
  } else if (data_->null_count == 0) {
    // Without nulls in the whole there are none in the part, which saves counting bits.
    sliced->null_count = 0;
  } else if (!data_->buffers.empty() && data_->buffers[0]) {
    sliced->null_count = length - bits::count_set(data_->buffers[0]->data(), sliced->offset, length);
  }
  return Array(std::move(sliced));
}

bool Array::equals(const Array& other) const {
  // Also makes two empty handles equal, so the next line only has to deal with one side being
  // empty.
  if (data_ == other.data_) return true;
  if (!data_ || !other.data_) return false;
  // Cheap checks come first. The element loop also depends on them, as it uses one type and one
  // length for both arrays.
  if (!data_->type->equals(*other.data_->type) || data_->length != other.data_->length ||
      data_->null_count != other.data_->null_count) {
    return false;
  }
  for (std::int64_t i = 0; i < data_->length; ++i) {
    if (!element_equals(*data_, i, *other.data_, i)) return false;
  }
  return true;
}

std::string Array::to_string() const {
  std::string out;
  if (!data_) return "<no array>";
  if (data_->type->id() == TypeId::Struct) {
    out += '[';
    for (std::int64_t i = 0; i < data_->length; ++i) {
      if (i > 0) out += ", ";
      render_element(*data_, i, out);
    }
    out += ']';
    return out;
  }
  render_range(*data_, 0, data_->length, out);
  return out;
}

}  // namespace plat::arrow
