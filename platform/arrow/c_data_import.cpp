/*
 * Takes over C Data Interface structures from a producer and builds types, fields, schemas, arrays
 * and record batches from them. Schemas are copied into the layer's own types and released when
 * the import call returns. Arrays are used in place where alignment allows, so the producer's
 * structure sits in a shared owner that lives as long as a buffer refers to it. Import functions
 * take ownership even when they fail, whereas read_schema() only looks. An array is always read
 * against an already known type, which fixes the buffers and children it must have.
 */
#include "platform/arrow/c_data_import.hpp"

#include <cstring>

#include "platform/arrow/array_validate.hpp"
#include "platform/arrow/c_data_format.hpp"

namespace plat::arrow {

namespace {

// Bounds the recursion over producer-made nesting. The root is depth 0 and depth 64 is still
// accepted, so 65 levels pass and the next one is refused.
constexpr int kMaxDepth = 64;

Error invalid(const std::string& message) { return Error("invalid Arrow C data: " + message, ErrorKind::InvalidInput); }

// Owns a moved-in ArrowSchema and releases it on scope exit.
struct SchemaGuard {
  ArrowSchema schema{};
  explicit SchemaGuard(ArrowSchema* source) {
    if (source != nullptr) {
      schema = *source;
      // Clearing the source's release is how the C interface marks a move: the producer's copy now
      // counts as released, and only the guard calls the callback. With a null source the guard
      // stays empty and does nothing.
      source->release = nullptr;
    }
  }
  ~SchemaGuard() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};

// Owns a moved-in ArrowArray; shared by every buffer imported from it.
struct ImportedArray {
  ArrowArray array{};
  ~ImportedArray() {
    if (array.release != nullptr) array.release(&array);
  }
};

Result<Field> field_from(const ArrowSchema& schema, int depth);

// Builds the type bottom-up: children become fields first, then the format decides what to make of
// them. The result copies all text it needs, so the schema may be released afterwards. The node's
// own name, nullability and metadata are left to field_from().
Result<DataTypePtr> type_from(const ArrowSchema& schema, int depth) {
  if (depth > kMaxDepth) return fail(invalid("types nested too deeply"));
  if (schema.release == nullptr) return fail(invalid("schema already released"));
  if (schema.format == nullptr) return fail(invalid("schema without a format"));
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    return fail(invalid("bad child list"));
  }
  std::vector<Field> children;
  for (std::int64_t k = 0; k < schema.n_children; ++k) {
    if (schema.children[k] == nullptr) return fail(invalid("null child schema"));
    auto child = field_from(*schema.children[k], depth + 1);
    if (!child) return fail(child.error());
    children.push_back(std::move(*child));
  }
  if (schema.dictionary != nullptr) {
    // The schema's own format is the index type; the values are described by the dictionary.
    if (!children.empty()) return fail(invalid("dictionary-encoded format with children"));
    // Must come before the normal parse, or a dictionary with format "i" would be taken for a
    // plain Int32. An index format that does not parse is passed on as a null type, which
    // dictionary_type() refuses.
    auto index = c_format::parse(schema.format);
    auto values = field_from(*schema.dictionary, depth + 1);
    if (!values) return fail(values.error());
    return c_format::dictionary_type(schema.format, index ? primitive_type(index->id) : nullptr, std::move(*values));
  }
  auto parsed = c_format::parse(schema.format);
  if (!parsed) {
    // Moving `children` is fine here because every path in this block returns. A null result means
    // neither parser knows the format, so the first error is reported.
    auto named = c_format::parse_unreadable(schema.format, std::move(children));
    if (!named) return fail(named.error());
    if (*named) return std::move(*named);
    return fail(parsed.error());
  }
  const auto id = parsed->id;
  const bool nested = id == TypeId::Struct || id == TypeId::List || id == TypeId::Map;
  // Only these three formats use the children from here on; a leaf such as "i" that has some is
  // malformed rather than silently stripped of them.
  if (!nested && !children.empty()) return fail(invalid("format \"" + std::string(schema.format) + "\" with children"));
  switch (id) {
    case TypeId::Timestamp:
      return timestamp(parsed->unit, std::move(parsed->timezone));
    case TypeId::Struct:
      return struct_(std::move(children));
    case TypeId::List:
      if (children.size() != 1) return fail(invalid("list without exactly one child"));
      return list(std::move(children[0]));
    case TypeId::Map: {
      if (children.size() != 1) return fail(invalid("map without exactly one child"));
      auto type = map_from_entries(std::move(children[0]), (schema.flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
      if (!type) return fail(invalid("map entries are not a struct of key and value"));
      return type;
    }
    default:
      return primitive_type(id);
  }
}

Result<Field> field_from(const ArrowSchema& schema, int depth) {
  auto type = type_from(schema, depth);
  if (!type) return fail(type.error());
  auto metadata = c_format::decode_metadata(schema.metadata);
  if (!metadata) return fail(metadata.error());
  // A null name is allowed in the C form and becomes an empty one.
  return Field(schema.name ? schema.name : "", std::move(*type), (schema.flags & ARROW_FLAG_NULLABLE) != 0,
               std::move(*metadata));
}

// A buffer of `size` bytes at `pointer`, used in place when aligned to `alignment`.
BufferPtr wrap_buffer(const void* pointer, std::int64_t size, std::size_t alignment,
                      const std::shared_ptr<ImportedArray>& owner) {
  if (pointer == nullptr) return nullptr;
  const auto* bytes = static_cast<const std::uint8_t*>(pointer);
  // Typed reads need aligned memory. An Int32 buffer whose address leaves remainder 2 when divided
  // by 4 is copied, and the copy does not need `owner`; an alignment of 1 always passes, so
  // bitmaps and character data are never copied here.
  if (reinterpret_cast<std::uintptr_t>(bytes) % alignment != 0) {
    return Buffer::copy_of({bytes, static_cast<std::size_t>(size)});
  }
  return Buffer::wrap(bytes, static_cast<std::size_t>(size), owner);
}

template <typename O>
std::int64_t last_offset(const void* offsets, std::int64_t index) {
  O value;
  // Reads from the producer's raw pointer, which may be unaligned, hence memcpy instead of a cast.
  std::memcpy(&value, static_cast<const std::uint8_t*>(offsets) + index * static_cast<std::int64_t>(sizeof(O)),
              sizeof(O));
  // A negative offset would become an enormous size when cast to size_t, so it counts as 0 bytes.
  return value < 0 ? 0 : static_cast<std::int64_t>(value);
}

// The C structure gives no buffer sizes, so they are worked out from type, length and offset.
// Counts and pointers are therefore checked against the type before any buffer is touched. `type`
// must not be null.
Result<ArrayDataPtr> array_from(const ArrowArray& array, const DataTypePtr& type,
                                const std::shared_ptr<ImportedArray>& owner, int depth) {
  if (depth > kMaxDepth) return fail(invalid("arrays nested too deeply"));
  if (type->is_unreadable()) {
    return fail("Arrow C data of type " + type->to_string() + " cannot be read", ErrorKind::Unsupported);
  }
  const auto id = type->id();
  const auto n_buffers = layout_buffer_count(id);
  const std::int64_t n_children = type->is_nested() ? static_cast<std::int64_t>(type->children().size()) : 0;
  if (array.release == nullptr) return fail(invalid("array already released"));
  if (array.dictionary != nullptr) return fail("dictionary-encoded Arrow C data is not supported", ErrorKind::Unsupported);
  if (array.n_buffers != n_buffers || (n_buffers > 0 && array.buffers == nullptr)) {
    return fail(invalid(type->to_string() + " array with " + std::to_string(array.n_buffers) + " buffers"));
  }
  if (array.n_children != n_children || (n_children > 0 && array.children == nullptr)) {
    return fail(invalid(type->to_string() + " array with " + std::to_string(array.n_children) + " children"));
  }
  std::int64_t end = 0;
  // `end` counts the elements from the start of the buffers, including those skipped by the
  // offset. The cap of 2^53 keeps the size products below in range: (2^53 + 1) * 8 is just over
  // 2^56, well inside int64.
  if (array.length < 0 || array.offset < 0 || __builtin_add_overflow(array.length, array.offset, &end) ||
      end > (std::int64_t{1} << 53)) {
    return fail(invalid(type->to_string() + " array with a bad length or offset"));
  }

  auto data = std::make_shared<ArrayData>();
  data->type = type;
  data->length = array.length;
  data->null_count = array.null_count;
  data->offset = array.offset;
  if (n_buffers > 0) data->buffers.push_back(wrap_buffer(array.buffers[0], bits::bytes_for(end), 1, owner));
  switch (id) {
    case TypeId::Null:
    case TypeId::Struct:
      break;
    case TypeId::Boolean:
      data->buffers.push_back(wrap_buffer(array.buffers[1], bits::bytes_for(end), 1, owner));
      break;
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::List:
    case TypeId::Map: {
      const std::size_t width = id == TypeId::LargeUtf8 ? 8 : 4;
      const void* offsets = array.buffers[1];
      // There is one more offset than elements. Utf8 with offset 2 and length 3 has end 5, so 6
      // offsets of 4 bytes make 24 bytes, and the offset at index 5 tells how long the character
      // data is.
      data->buffers.push_back(wrap_buffer(offsets, (end + 1) * static_cast<std::int64_t>(width), width, owner));
      if (type->is_binary_like()) {
        std::int64_t bytes = 0;
        if (offsets != nullptr) {
          bytes = width == 8 ? last_offset<std::int64_t>(offsets, end) : last_offset<std::int32_t>(offsets, end);
        }
        data->buffers.push_back(wrap_buffer(array.buffers[2], bytes, 1, owner));
      }
      break;
    }
    default: {
      const auto width = static_cast<std::size_t>(type->bit_width() / 8);
      // Fixed-width values take their own width as alignment: Int32 with end 5 wraps 20 bytes
      // aligned to 4.
      data->buffers.push_back(wrap_buffer(array.buffers[1], end * static_cast<std::int64_t>(width), width, owner));
      break;
    }
  }
  for (std::int64_t k = 0; k < n_children; ++k) {
    if (array.children[k] == nullptr) return fail(invalid("null child array"));
    const auto& child_type = type->children()[static_cast<std::size_t>(k)].type();
    // Children share the root's owner instead of being moved out one by one, since the root's
    // release callback also covers them.
    auto child = array_from(*array.children[k], child_type, owner, depth + 1);
    if (!child) return fail(child.error());
    data->children.push_back(std::move(*child));
  }
  // Runs once the buffers and children are attached; by then each child has passed the same check
  // in its own call.
  if (auto valid = validate_array_node(*data); !valid) return fail(valid.error());
  return ArrayDataPtr(std::move(data));
}

}  // namespace

Result<DataTypePtr> import_type(ArrowSchema* schema) {
  SchemaGuard guard(schema);
  if (schema == nullptr) return fail(invalid("no schema"));
  return type_from(guard.schema, 0);
}

Result<Field> import_field(ArrowSchema* schema) {
  SchemaGuard guard(schema);
  if (schema == nullptr) return fail(invalid("no schema"));
  return field_from(guard.schema, 0);
}

Result<SchemaPtr> import_schema(ArrowSchema* schema) {
  SchemaGuard guard(schema);
  if (schema == nullptr) return fail(invalid("no schema"));
  // The guard still holds the schema while it is read and releases it after the result is built.
  return read_schema(&guard.schema);
}

// Neither moves nor releases the schema, which stays with the caller. The top struct's fields
// become the schema's fields and its metadata the schema's metadata, while its name and flags are
// dropped.
Result<SchemaPtr> read_schema(const ArrowSchema* schema) {
  if (schema == nullptr) return fail(invalid("no schema"));
  auto type = type_from(*schema, 0);
  if (!type) return fail(type.error());
  if ((*type)->id() != TypeId::Struct) return fail(invalid("a schema must be a struct, got " + (*type)->to_string()));
  auto metadata = c_format::decode_metadata(schema->metadata);
  if (!metadata) return fail(metadata.error());
  return make_schema((*type)->children(), std::move(*metadata));
}

Result<Array> import_array(ArrowArray* array, const DataTypePtr& type) {
  auto owner = std::make_shared<ImportedArray>();
  if (array == nullptr) return fail(invalid("no array"));
  owner->array = *array;
  // From here the owner alone is responsible, so an error below releases the array when the last
  // reference goes. On success that happens with the last buffer used in place, or on return if
  // there was none.
  array->release = nullptr;
  auto data = array_from(owner->array, type, owner, 0);
  if (!data) return fail(data.error());
  return Array(std::move(*data));
}

Result<RecordBatchPtr> import_record_batch(ArrowArray* array, const SchemaPtr& schema) {
  // The batch travels as one struct array, so its fields are wrapped in a struct type to check the
  // column count and column types in a single pass. `schema` must not be null.
  auto imported = import_array(array, struct_(schema->fields()));
  if (!imported) return fail(imported.error());
  // A batch has no place for row-level nulls, and dropping them would turn null rows into real
  // ones.
  if (imported->null_count() > 0) return fail(invalid("record batch struct with nulls"));
  std::vector<Array> columns;
  for (std::size_t k = 0; k < schema->num_fields(); ++k) columns.push_back(imported->field(k));
  return RecordBatch::make(schema, std::move(columns), imported->length());
}

Result<RecordBatchPtr> import_record_batch(ArrowArray* array, ArrowSchema* schema) {
  auto imported_schema = import_schema(schema);
  if (!imported_schema) {
    // The array has to be consumed even when the schema is bad or null, or the caller would be
    // left owning just one of the two. `discard` releases it on leaving this block.
    ImportedArray discard;
    if (array != nullptr) {
      discard.array = *array;
      array->release = nullptr;
    }
    return fail(imported_schema.error());
  }
  return import_record_batch(array, *imported_schema);
}

}  // namespace plat::arrow
