// Decoding of schema and record-batch messages. The bytes are untrusted: the flatbuffer is
// verified first, and every node, buffer position and length is checked against the body.

#include <cstring>
#include <limits>

#include "arrow_message_generated.h"
#include "platform/arrow/array_validate.hpp"
#include "platform/arrow/ipc_message.hpp"

namespace plat::arrow {

namespace fb = flatbuffers;

namespace {

// Shared by decode_field and read_array. Both start at depth 0 and fail only above this value, so
// 65 nested levels pass and the 66th is refused. It bounds the recursion, and so the stack.
constexpr int kMaxDepth = 64;
// Lengths are 64-bit on the wire, but a node or batch of more than 2147483647 rows is refused.
constexpr std::int64_t kMaxLength = std::numeric_limits<std::int32_t>::max();

Error invalid(const std::string& message) { return Error("invalid IPC message: " + message, ErrorKind::Parse); }
Error unsupported(const std::string& message) { return Error(message, ErrorKind::Unsupported); }

// Copies the metadata when it is not aligned for the flatbuffer's 8-byte scalars.
class AlignedMetadata {
 public:
  // What counts is the address of the first byte, not the size: a span cut from a larger message
  // may start anywhere.
  explicit AlignedMetadata(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) {
      // bytes_ then views copy_, so this object has to stay alive while a Message pointer taken
      // from bytes() is in use. The decoders below keep it as a local for their whole run.
      copy_.assign(bytes.begin(), bytes.end());
      bytes_ = copy_;
    }
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> copy_;
  std::span<const std::uint8_t> bytes_;
};

// The result points into `bytes` and owns nothing. The accessors used later do no bounds checks of
// their own, so each entry point goes through here before it reads a field.
Result<const wire::Message*> verified_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail(invalid("empty metadata"));
  fb::Verifier::Options options;
  // The verifier counts nested tables. A field at depth 64 is the 65th nested Field, below Message
  // and Schema and with a type table under it: 68 levels. A limit of 128 lets such a schema
  // through, so that kMaxDepth is the limit that decides.
  options.max_depth = 128;
  options.max_tables = 1'000'000;
  fb::Verifier verifier(bytes.data(), bytes.size(), options);
  if (!wire::VerifyMessageBuffer(verifier)) return fail(invalid("metadata is not a valid message flatbuffer"));
  const auto* message = wire::GetMessage(bytes.data());
  // Only older versions are refused; V5, which the writer emits, and anything above it pass. The
  // enum counts from zero, hence the + 1 in the text: V3 has the value 2 and is reported as 3.
  if (message->version() < wire::MetadataVersion::V4) {
    return fail(unsupported("IPC metadata version " +
                            std::to_string(static_cast<int>(message->version()) + 1) + " is not supported"));
  }
  if (message->body_length() < 0) return fail(invalid("negative body length"));
  return message;
}

// A missing vector gives empty metadata, and a missing key or value becomes an empty string. Pairs
// keep their wire order, and duplicate keys are kept too.
KeyValueMetadata decode_metadata(const fb::Vector<fb::Offset<wire::KeyValue>>* pairs) {
  KeyValueMetadata out;
  if (pairs == nullptr) return out;
  for (const auto* pair : *pairs) {
    out.emplace_back(pair->key() ? pair->key()->str() : "", pair->value() ? pair->value()->str() : "");
  }
  return out;
}

// The default also catches values the enum does not name, so decode_type refuses units above
// Nanosecond before it calls this.
TimeUnit our_unit(wire::TimeUnit unit) {
  switch (unit) {
    case wire::TimeUnit::Millisecond: return TimeUnit::Millisecond;
    case wire::TimeUnit::Microsecond: return TimeUnit::Microsecond;
    case wire::TimeUnit::Nanosecond: return TimeUnit::Nanosecond;
    default: return TimeUnit::Second;
  }
}

Result<Field> decode_field(const wire::Field& field, int depth);

// Does not recurse: decode_field has already decoded `children`, and they are moved into the
// struct, list or map type built here.
Result<DataTypePtr> decode_type(const wire::Field& field, std::vector<Field> children) {
  const auto kind = field.type_type();
  auto no_children = [&]() -> Status {
    if (!children.empty()) return fail(invalid(std::string(wire::EnumNameType(kind)) + " field with children"));
    return {};
  };
  // Of the types built below, only these three use `children`. For the others a child would be
  // dropped silently, and its nodes and buffers would then not match the schema.
  if (kind != wire::Type::StructType && kind != wire::Type::ListType && kind != wire::Type::MapType) {
    if (auto ok = no_children(); !ok) return fail(ok.error());
  }
  // A union is stored as a tag and a separate table offset, and the verifier accepts a tag whose
  // table is missing. The type_as_ calls below are dereferenced without a null check and rely on
  // this line.
  if (field.type() == nullptr && kind != wire::Type::NONE) return fail(invalid("field type without its table"));
  switch (kind) {
    case wire::Type::NullType: return null();
    case wire::Type::BoolType: return boolean();
    case wire::Type::IntType: {
      const auto* type = field.type_as_IntType();
      const bool is_signed = type->is_signed();
      switch (type->bit_width()) {
        case 8: return is_signed ? int8() : uint8();
        case 16: return is_signed ? int16() : uint16();
        case 32: return is_signed ? int32() : uint32();
        case 64: return is_signed ? int64() : uint64();
        default: return fail(invalid("integer of " + std::to_string(type->bit_width()) + " bits"));
      }
    }
    case wire::Type::FloatType:
      switch (field.type_as_FloatType()->precision()) {
        case wire::Precision::Single: return float32();
        case wire::Precision::Double: return float64();
        default: return fail(unsupported("half-precision floats are not supported"));
      }
    case wire::Type::Utf8Type: return utf8();
    case wire::Type::LargeUtf8Type: return large_utf8();
    case wire::Type::BinaryType: return binary();
    case wire::Type::TimestampType: {
      const auto* type = field.type_as_TimestampType();
      std::optional<std::string> zone;
      // A zone of length zero is treated like an absent one, so both give a timestamp without a
      // zone.
      if (type->timezone() != nullptr && type->timezone()->size() > 0) zone = type->timezone()->str();
      if (type->unit() > wire::TimeUnit::Nanosecond) return fail(invalid("unknown time unit"));
      return timestamp(our_unit(type->unit()), std::move(zone));
    }
    case wire::Type::StructType: return struct_(std::move(children));
    case wire::Type::ListType:
      if (children.size() != 1) return fail(invalid("list field without exactly one child"));
      return list(std::move(children[0]));
    case wire::Type::MapType: {
      // The one child is the entries field, a struct of key and value; the key and value types are
      // reached through it.
      if (children.size() != 1) return fail(invalid("map field without exactly one child"));
      auto type = map_from_entries(std::move(children[0]), field.type_as_MapType()->keys_sorted());
      if (!type) return fail(invalid("map entries are not a struct of key and value"));
      return type;
    }
    case wire::Type::NONE: return fail(invalid("field without a type"));
    default: {
      // The wire table names end in "Type" ("DecimalType"); the format's own name is the rest.
      std::string name = wire::EnumNameType(kind);
      if (name.size() > 4 && name.ends_with("Type")) name.resize(name.size() - 4);
      // EnumNameType gives an empty string for a tag outside the enum, so the message falls back
      // to the number, as in "Arrow type with tag 99 is not supported".
      if (name.empty()) name = "with tag " + std::to_string(static_cast<int>(kind));
      return fail(unsupported("Arrow type " + name + " is not supported"));
    }
  }
}

// Works depth first: children are decoded before their parent's type, because decode_type needs
// them complete. The first error ends the walk and is passed up unchanged.
Result<Field> decode_field(const wire::Field& field, int depth) {
  if (depth > kMaxDepth) return fail(invalid("fields nested too deeply"));
  const std::string name = field.name() ? field.name()->str() : "";
  // For such a field the type describes the dictionary's values while the batch carries indices.
  // Letting it through would make read_array take index buffers for values.
  if (field.dictionary() != nullptr) {
    return fail(unsupported("dictionary-encoded field '" + name + "' is not supported"));
  }
  std::vector<Field> children;
  if (field.children() != nullptr) {
    for (const auto* child : *field.children()) {
      auto decoded = decode_field(*child, depth + 1);
      if (!decoded) return fail(decoded.error());
      children.push_back(std::move(*decoded));
    }
  }
  auto type = decode_type(field, std::move(children));
  if (!type) return fail(type.error());
  return Field(name, std::move(*type), field.nullable(), decode_metadata(field.custom_metadata()));
}

// Element `i` of a vector of structs. The verifier checks vectors for 4-byte alignment only, so
// a hostile message can misplace these 8-byte structs: copy them out instead of reading in place.
template <typename T>
T element(const fb::Vector<const T*>& vector, fb::uoffset_t i) {
  // Does no bounds check: the caller compares `i` with the vector's size first.
  T out;
  // Structs lie inline, one after another. A FieldNode is two 64-bit integers, 16 bytes, so
  // element 3 starts at byte 48 of the vector's data.
  std::memcpy(static_cast<void*>(&out), vector.Data() + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
  return out;
}

// Hands out the field nodes and body buffers of a record batch in order.
class BodyReader {
 public:
  // Keeps references only, so the message memory behind `batch` and the `body` pointer must both
  // outlive the reader.
  BodyReader(const wire::RecordBatch& batch, const BufferPtr& body) : batch_(batch), body_(body) {}

  Result<wire::FieldNode> next_node() {
    if (batch_.nodes() == nullptr || node_ >= batch_.nodes()->size()) {
      return fail(invalid("fewer field nodes than the schema needs"));
    }
    // The cursor moves on before the node is checked. That does no harm, as any failure ends the
    // decoding of the whole batch.
    const auto node = element(*batch_.nodes(), node_++);
    if (node.length() < 0 || node.length() > kMaxLength) return fail(invalid("array length out of range"));
    // A null count equal to the length is valid: the writer produces it for every column of type
    // Null.
    if (node.null_count() < 0 || node.null_count() > node.length()) return fail(invalid("null count out of range"));
    return node;
  }

  // The next buffer; nullptr when it is empty. Copied when not aligned to `alignment`.
  Result<BufferPtr> next_buffer(std::size_t alignment) {
    if (batch_.buffers() == nullptr || buffer_ >= batch_.buffers()->size()) {
      return fail(invalid("fewer buffers than the schema needs"));
    }
    const auto ref = element(*batch_.buffers(), buffer_++);
    // A missing body counts as size 0. Only a reference with offset 0 and length 0 then passes the
    // checks, and it returns before body_ is dereferenced.
    const auto size = static_cast<std::int64_t>(body_ ? body_->size() : 0);
    // Written as a subtraction because offset + length could overflow. The offset is compared
    // first, so size - offset is not negative. With a body of 64 bytes, offset 56 and length 16
    // fail, since 16 > 8.
    if (ref.offset() < 0 || ref.length() < 0 || ref.offset() > size || ref.length() > size - ref.offset()) {
      // The cursor has already moved past this buffer, hence the - 1.
      return fail(invalid("buffer " + std::to_string(buffer_ - 1) + " lies outside the message body"));
    }
    if (ref.length() == 0) return BufferPtr{};
    const auto* start = body_->data() + ref.offset();
    // Tests the real address, because an aligned offset does not help when the body itself starts
    // unaligned. A body at address 4 and offset 8 give 12: fine for 4-byte values, which are
    // sliced, but 8-byte values are copied.
    if (reinterpret_cast<std::uintptr_t>(start) % alignment != 0) {
      return Buffer::copy_of({start, static_cast<std::size_t>(ref.length())});
    }
    return Buffer::slice(body_, static_cast<std::size_t>(ref.offset()), static_cast<std::size_t>(ref.length()));
  }

  // Call it after the last column. Leftover nodes or buffers mean that the message was written for
  // a different schema, even if each column could be read.
  Status finish() const {
    const auto nodes = batch_.nodes() ? batch_.nodes()->size() : 0;
    const auto buffers = batch_.buffers() ? batch_.buffers()->size() : 0;
    if (node_ != nodes || buffer_ != buffers) return fail(invalid("more field nodes or buffers than the schema needs"));
    return {};
  }

  // Takes one node, then this type's own buffers, then the children in order, which is the order
  // BodyWriter::add_array writes. A struct of int32 and utf8 uses 3 nodes and 6 buffers: the
  // struct's validity, validity and values, then validity, offsets and bytes. Reading in another
  // order would pair buffers with the wrong arrays.
  Result<ArrayDataPtr> read_array(const DataTypePtr& type, int depth) {
    // Checked again here because the schema is passed in by the caller and need not have come
    // through decode_field.
    if (depth > kMaxDepth) return fail(invalid("arrays nested too deeply"));
    auto node = next_node();
    if (!node) return fail(node.error());
    auto data = std::make_shared<ArrayData>();
    data->type = type;
    data->length = node->length();
    data->null_count = node->null_count();
    const auto id = type->id();
    const int count = layout_buffer_count(id);
    for (int b = 0; b < count; ++b) {
      std::size_t alignment = 1;
      // Buffer 0 is the validity bitmap and buffer 2 holds string or binary bytes; both are read
      // bytewise, so alignment 1 does. Buffer 1 holds offsets or fixed-width values, which are
      // read as whole integers or floats.
      if (b == 1) {
        if (type->is_binary_like() || id == TypeId::List || id == TypeId::Map) {
          // LargeUtf8 has 64-bit offsets, the other types in this branch 32-bit ones.
          alignment = id == TypeId::LargeUtf8 ? 8 : 4;
        } else if (id != TypeId::Boolean) {
          // Boolean is left out because its values are packed bits. The result must not be 0, as
          // next_buffer divides by it.
          alignment = static_cast<std::size_t>(type->bit_width() / 8);
        }
      }
      auto buffer = next_buffer(alignment);
      if (!buffer) return fail(buffer.error());
      data->buffers.push_back(std::move(*buffer));
    }
    // A sender may include a bitmap even when nothing is null. Dropping it gives such arrays one
    // form, with no bitmap.
    if (data->null_count == 0 && !data->buffers.empty()) data->buffers[0] = nullptr;
    for (const auto& child : type->children()) {
      auto child_data = read_array(child.type(), depth + 1);
      if (!child_data) return fail(child_data.error());
      data->children.push_back(std::move(*child_data));
    }
    // Runs once the buffers and children are in place. Each child has been through the same check
    // in its own read_array call.
    if (auto valid = validate_array_node(*data); !valid) return fail(valid.error().context("invalid IPC record batch"));
    return ArrayDataPtr(std::move(data));
  }

 private:
  const wire::RecordBatch& batch_;
  const BufferPtr& body_;
  // Both cursors run on across all columns of the batch and are not reset between them.
  fb::uoffset_t node_ = 0;
  fb::uoffset_t buffer_ = 0;
};

}  // namespace

Result<MessageInfo> inspect_message(std::span<const std::uint8_t> metadata) {
  AlignedMetadata aligned(metadata);
  auto message = verified_message(aligned.bytes());
  if (!message) return fail(message.error());
  // Stays Other for a message without a header and for header kinds not listed here, so a caller
  // can skip these without an error.
  MessageType type = MessageType::Other;
  switch ((*message)->header_type()) {
    case wire::MessageHeader::Schema: type = MessageType::Schema; break;
    case wire::MessageHeader::DictionaryBatch: type = MessageType::DictionaryBatch; break;
    case wire::MessageHeader::RecordBatch: type = MessageType::RecordBatch; break;
    default: break;
  }
  std::int64_t length = 0;
  // header_as_RecordBatch returns null for other header types, which leaves the length at 0; that
  // includes dictionary batches. The value is passed on as found: its range is checked only in
  // decode_record_batch_message.
  if (const auto* batch = (*message)->header_as_RecordBatch()) length = batch->length();
  return MessageInfo{type, (*message)->body_length(), length};
}

Result<SchemaPtr> decode_schema_message(std::span<const std::uint8_t> metadata) {
  AlignedMetadata aligned(metadata);
  auto message = verified_message(aligned.bytes());
  if (!message) return fail(message.error());
  const auto* schema = (*message)->header_as_Schema();
  if (schema == nullptr) return fail(invalid("expected a schema message"));
  // Column buffers are used in place without swapping bytes, so the sender's byte order has to be
  // little-endian.
  if (schema->endianness() != wire::Endianness::Little) {
    return fail(unsupported("big-endian IPC data is not supported"));
  }
  if (schema->features() != nullptr) {
    for (auto feature : *schema->features()) {
      // Other features are ignored. A batch can also state compression itself, which
      // decode_record_batch_message checks.
      if (feature == wire::Feature::CompressedBody) return fail(unsupported("compressed IPC bodies are not supported"));
    }
  }
  std::vector<Field> fields;
  if (schema->fields() != nullptr) {
    for (const auto* field : *schema->fields()) {
      auto decoded = decode_field(*field, 0);
      if (!decoded) return fail(decoded.error());
      fields.push_back(std::move(*decoded));
    }
  }
  return make_schema(std::move(fields), decode_metadata(schema->custom_metadata()));
}

Result<RecordBatchPtr> decode_record_batch_message(std::span<const std::uint8_t> metadata, const BufferPtr& body,
                                                   const SchemaPtr& schema) {
  AlignedMetadata aligned(metadata);
  auto message = verified_message(aligned.bytes());
  if (!message) return fail(message.error());
  const auto* batch = (*message)->header_as_RecordBatch();
  if (batch == nullptr) return fail(invalid("expected a record batch message"));
  if (batch->compression() != nullptr) return fail(unsupported("compressed IPC bodies are not supported"));
  if (batch->length() < 0 || batch->length() > kMaxLength) return fail(invalid("record batch length out of range"));
  const auto body_size = static_cast<std::int64_t>(body ? body->size() : 0);
  // A longer body is accepted, for example one with extra padding at its end.
  if ((*message)->body_length() > body_size) return fail(invalid("body shorter than the message says"));

  // `batch` points into `aligned`, so both stay in scope until the last column has been read.
  BodyReader reader(*batch, body);
  std::vector<Array> columns;
  for (const auto& field : schema->fields()) {
    auto data = reader.read_array(field.type(), 0);
    if (!data) return fail(data.error());
    // Only top-level columns must match the batch's row count. Children may differ: the child of a
    // list has as many rows as all its lists have elements.
    if ((*data)->length != batch->length()) {
      return fail(invalid("column '" + field.name() + "' has " + std::to_string((*data)->length) +
                          " rows where the batch has " + std::to_string(batch->length())));
    }
    columns.emplace_back(std::move(*data));
  }
  if (auto done = reader.finish(); !done) return fail(done.error());
  return RecordBatch::make(schema, std::move(columns), batch->length());
}

}  // namespace plat::arrow
