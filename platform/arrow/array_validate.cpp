/*
 * Checks a single array node so that later reads through Array can go without bounds checks. Type,
 * window and the numbers of buffers and children are checked first, because the later steps index
 * by them; then come the nulls, and last the layout of the type. The node is also completed on the
 * way: an unknown null count is filled in, and buffers that may be missing are replaced by zeroed
 * ones. It does not descend into children beyond type, length and map keys, so children need their
 * own validation, before the parent's.
 */
#include "platform/arrow/array_validate.hpp"

#include <cstring>

#include "platform/text/utf8.hpp"

namespace plat::arrow {

namespace {

Error bad(const ArrayData& data, const std::string& what) {
  return Error("invalid " + data.type->to_string() + " array: " + what, ErrorKind::InvalidInput);
}

// a * b + c without overflow, or -1.
std::int64_t checked_size(std::int64_t a, std::int64_t b, std::int64_t c = 0) {
  std::int64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return -1;
  return sum;
}

// Refuses the -1 that checked_size gives on overflow. A null buffer covers nothing, not even zero
// bytes, which is why missing buffers are replaced before this call.
bool covers(const BufferPtr& buffer, std::int64_t bytes) {
  return bytes >= 0 && buffer && buffer->size() >= static_cast<std::uint64_t>(bytes);
}

BufferPtr zeros(std::size_t bytes) { return Buffer::from_vector(std::vector<std::uint8_t>(bytes, 0)); }

// Here `i` counts from the start of the buffer, so callers add the array's offset and check the
// size beforehand.
template <typename O>
O read_offset(const Buffer& buffer, std::int64_t i) {
  O value;
  std::memcpy(&value, buffer.data() + i * static_cast<std::int64_t>(sizeof(O)), sizeof(O));
  return value;
}

// Checks the offsets buffer (buffers[1]) for the array's window and returns the first and last
// offset. `limit` is the size of what the offsets point into, or -1 when the data buffer is to
// be checked (binary-like types).
template <typename O>
Result<std::pair<std::int64_t, std::int64_t>> check_offsets(ArrayData& data, std::int64_t limit) {
  const std::int64_t end = data.offset + data.length;
  auto& offsets = data.buffers[1];
  if (!offsets && data.length == 0) offsets = zeros((static_cast<std::size_t>(end) + 1) * sizeof(O));
  // The buffer must reach one entry past the window: offset 2 and length 3 need 6 entries, or 24
  // bytes with 32-bit offsets.
  const auto needed = checked_size(end + 1, sizeof(O));
  if (!covers(offsets, needed)) return fail(bad(data, "offsets buffer too short"));
  const std::int64_t first = read_offset<O>(*offsets, data.offset);
  // Together with the loop below, which refuses any decrease, this rules out negative offsets in
  // the whole window. Entries before the window are not looked at.
  if (first < 0) return fail(bad(data, "negative offset"));
  std::int64_t previous = first;
  for (std::int64_t i = data.offset + 1; i <= end; ++i) {
    const std::int64_t current = read_offset<O>(*offsets, i);
    if (current < previous) return fail(bad(data, "offsets decrease"));
    previous = current;
  }
  if (limit < 0) {
    auto& values = data.buffers[2];
    // The value bytes may be missing only if the last offset is 0, that is, if every element in
    // the window is empty.
    if (!values && previous == 0) values = zeros(0);
    if (!covers(values, previous)) return fail(bad(data, "offsets point past the value bytes"));
  } else if (previous > limit) {
    return fail(bad(data, "offsets point past the child array"));
  }
  // The caller uses this range to find the map entries that belong to the window.
  return std::pair{first, previous};
}

Status check_children_cover(ArrayData& data, std::int64_t needed) {
  for (std::size_t k = 0; k < data.children.size(); ++k) {
    const auto& child = data.children[k];
    // Indexing the type's fields by `k` relies on the caller having matched the number of children
    // already.
    if (!child || !child->type->equals(*data.type->children()[k].type())) {
      return fail(bad(data, "child " + std::to_string(k) + " does not match its field"));
    }
    if (child->length < needed) return fail(bad(data, "child " + std::to_string(k) + " is too short"));
  }
  return {};
}

}  // namespace

Status validate_array_node(ArrayData& data) {
  if (!data.type) return fail("invalid array: no type", ErrorKind::InvalidInput);
  const auto id = data.type->id();
  std::int64_t end = 0;
  // `end` counts from the start of the buffers. The cap keeps later sums such as end + 1 far from
  // overflow.
  if (data.length < 0 || data.offset < 0 || __builtin_add_overflow(data.length, data.offset, &end) ||
      end > (std::int64_t{1} << 53)) {
    return fail(bad(data, "length or offset out of range"));
  }
  if (static_cast<int>(data.buffers.size()) != layout_buffer_count(id)) {
    return fail(bad(data, "expected " + std::to_string(layout_buffer_count(id)) + " buffers, got " +
                              std::to_string(data.buffers.size())));
  }
  const std::size_t expected_children = data.type->is_nested() ? data.type->children().size() : 0;
  if (data.children.size() != expected_children) {
    return fail(bad(data, "expected " + std::to_string(expected_children) + " children, got " +
                              std::to_string(data.children.size())));
  }

  // Nulls.
  if (id == TypeId::Null) {
    data.null_count = data.length;
  } else if (data.buffers[0]) {
    // The bitmap must reach from bit 0 to `end`, not just span the window.
    if (!covers(data.buffers[0], bits::bytes_for(end))) return fail(bad(data, "validity bitmap too short"));
    const auto nulls = data.length - bits::count_set(data.buffers[0]->data(), data.offset, data.length);
    // A negative count means unknown and is filled in. With length 5 and 3 bits set there are 2
    // nulls: -1 becomes 2, 2 passes and 1 is refused.
    if (data.null_count >= 0 && data.null_count != nulls) {
      return fail(bad(data, "null count " + std::to_string(data.null_count) + " but the bitmap has " +
                                std::to_string(nulls)));
    }
    data.null_count = nulls;
  } else {
    if (data.null_count > 0) return fail(bad(data, "nulls without a validity bitmap"));
    data.null_count = 0;
  }

  switch (id) {
    case TypeId::Null:
      return {};
    case TypeId::Boolean:
      // Tests `end` and not the length: an empty array with a nonzero offset still has to bring
      // its buffer.
      if (!data.buffers[1] && end == 0) data.buffers[1] = zeros(0);
      if (!covers(data.buffers[1], bits::bytes_for(end))) return fail(bad(data, "values buffer too short"));
      return {};
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8: {
      auto range = id == TypeId::LargeUtf8 ? check_offsets<std::int64_t>(data, -1)
                                           : check_offsets<std::int32_t>(data, -1);
      if (!range) return fail(range.error());
      if (id == TypeId::Binary) return {};
      // Made after the offsets check, so it picks up any replaced buffers and string_value stays
      // within bounds. The copy shares the buffers.
      const Array view(std::make_shared<const ArrayData>(data));
      for (std::int64_t i = 0; i < data.length; ++i) {
        // Values are checked one by one, since offsets could split a two-byte character between
        // two elements although the buffer as a whole is valid. Null elements may hold any bytes.
        if (view.is_valid(i) && !plat::is_valid_utf8(view.string_value(i))) {
          return fail(bad(data, "value " + std::to_string(i) + " is not valid UTF-8"));
        }
      }
      return {};
    }
    case TypeId::Struct:
      // A struct's offset applies to its children, so each must reach `end` and not merely the
      // length.
      return check_children_cover(data, end);
    case TypeId::List:
    case TypeId::Map: {
      // Must come first, because the child's length is read on the next line.
      if (!data.children[0]) return fail(bad(data, "missing child"));
      auto range = check_offsets<std::int32_t>(data, data.children[0]->length);
      if (!range) return fail(range.error());
      // Passing 0 leaves only the type comparison, as the offsets were already held against the
      // child's length.
      if (auto covered = check_children_cover(data, 0); !covered) return covered;
      if (id == TypeId::Map) {
        const auto& entries = *data.children[0];
        if (entries.children.size() != 2 || !entries.children[0]) return fail(bad(data, "entries without keys"));
        const Array keys(entries.children[0]);
        if (keys.null_count() > 0) {
          // Looks only at entries this window uses, so a null key outside it is accepted. The
          // entries struct's offset is added because it shifts its key child too.
          for (auto i = range->first; i < range->second; ++i) {
            if (keys.is_null(entries.offset + i)) return fail(bad(data, "null map key"));
          }
        }
      }
      return {};
    }
    default: {
      const auto width = data.type->bit_width() / 8;
      if (!data.buffers[1] && end == 0) data.buffers[1] = zeros(0);
      // If the size overflows, checked_size returns -1 and the buffer is refused as too short.
      if (!covers(data.buffers[1], checked_size(end, width))) return fail(bad(data, "values buffer too short"));
      return {};
    }
  }
}

}  // namespace plat::arrow
