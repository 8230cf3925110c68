// Encoding of schema and record-batch messages.

#include <cstring>
#include <stdexcept>

#include "arrow_message_generated.h"
#include "platform/arrow/ipc_message.hpp"

namespace plat::arrow {

namespace fb = flatbuffers;

namespace {

using KeyValues = fb::Offset<fb::Vector<fb::Offset<wire::KeyValue>>>;

// Returns offset 0 for empty metadata, which leaves the table's field out; decode_metadata reads
// that back as empty. FlatBuffers cannot build one object inside another, so both strings are
// finished before their pair and all pairs before the vector.
KeyValues encode_metadata(fb::FlatBufferBuilder& builder, const KeyValueMetadata& metadata) {
  if (metadata.empty()) return 0;
  std::vector<fb::Offset<wire::KeyValue>> pairs;
  for (const auto& [key, value] : metadata) {
    auto k = builder.CreateString(key);
    auto v = builder.CreateString(value);
    pairs.push_back(wire::CreateKeyValue(builder, k, v));
  }
  return builder.CreateVector(pairs);
}

wire::TimeUnit wire_unit(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return wire::TimeUnit::Second;
    case TimeUnit::Millisecond: return wire::TimeUnit::Millisecond;
    case TimeUnit::Microsecond: return wire::TimeUnit::Microsecond;
    case TimeUnit::Nanosecond: return wire::TimeUnit::Nanosecond;
  }
  return wire::TimeUnit::Second;
}

// Returns the tag together with the table because the union needs both, and they have to agree.
// Child types are not written here; encode_field does that.
std::pair<wire::Type, fb::Offset<void>> encode_type(fb::FlatBufferBuilder& builder, const DataType& type) {
  switch (type.id()) {
    case TypeId::Null: return {wire::Type::NullType, wire::CreateNullType(builder).Union()};
    case TypeId::Boolean: return {wire::Type::BoolType, wire::CreateBoolType(builder).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return {wire::Type::IntType,
              wire::CreateIntType(builder, type.bit_width(), type.is_signed_integer()).Union()};
    case TypeId::Float32:
      return {wire::Type::FloatType, wire::CreateFloatType(builder, wire::Precision::Single).Union()};
    case TypeId::Float64:
      return {wire::Type::FloatType, wire::CreateFloatType(builder, wire::Precision::Double).Union()};
    case TypeId::Utf8: return {wire::Type::Utf8Type, wire::CreateUtf8Type(builder).Union()};
    case TypeId::LargeUtf8: return {wire::Type::LargeUtf8Type, wire::CreateLargeUtf8Type(builder).Union()};
    case TypeId::Binary: return {wire::Type::BinaryType, wire::CreateBinaryType(builder).Union()};
    case TypeId::Timestamp: {
      // The string has to be written before CreateTimestampType starts its table. Offset 0 means
      // no zone.
      fb::Offset<fb::String> zone = type.timezone() ? builder.CreateString(*type.timezone()) : 0;
      return {wire::Type::TimestampType, wire::CreateTimestampType(builder, wire_unit(type.unit()), zone).Union()};
    }
    case TypeId::Struct: return {wire::Type::StructType, wire::CreateStructType(builder).Union()};
    case TypeId::List: return {wire::Type::ListType, wire::CreateListType(builder).Union()};
    case TypeId::Map: return {wire::Type::MapType, wire::CreateMapType(builder, type.keys_sorted()).Union()};
    default:
      break;
  }
  // Thrown, not returned as an Error: encode_schema_message has no Result to carry one, so its
  // callers see an exception.
  throw std::logic_error("no IPC encoding for " + type.to_string());
}

// Children are written first, then the other parts, and the Field table last, because nothing
// nested can be started while a table is open.
fb::Offset<wire::Field> encode_field(fb::FlatBufferBuilder& builder, const Field& field) {
  std::vector<fb::Offset<wire::Field>> children;
  for (const auto& child : field.type()->children()) children.push_back(encode_field(builder, child));
  // Written for leaf fields too, as an empty vector; decode_field treats that like a missing one.
  auto children_vector = builder.CreateVector(children);
  auto metadata = encode_metadata(builder, field.metadata());
  auto name = builder.CreateString(field.name());
  auto [type_type, type] = encode_type(builder, *field.type());
  // The 0 is the dictionary encoding. Leaving it out marks the field as plain, which decode_field
  // insists on.
  return wire::CreateField(builder, name, field.nullable(), type_type, type, 0, children_vector, metadata);
}

// Both message kinds end here. The finished bytes are copied out, so the result does not depend on
// the builder's lifetime.
std::vector<std::uint8_t> finish(fb::FlatBufferBuilder& builder, wire::MessageHeader type, fb::Offset<void> header,
                                 std::int64_t body_length) {
  auto message = wire::CreateMessage(builder, wire::MetadataVersion::V5, type, header, body_length);
  builder.Finish(message);
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Collects the field nodes and body buffers of a record batch, depth first. The body is only laid
// out: each buffer's place, and where its bytes come from (the batch's own memory, or a small copy
// where a bitmap or offsets have to be rebased).
class BodyWriter {
 public:
  // The alignment must not be 0, since add_buffer divides by it; RecordBatchLayout::make checks
  // this.
  explicit BodyWriter(std::size_t alignment) : alignment_(alignment) {}

  // Rows [start, start + length) of `array`, `start` not counting the array's own offset.
  void add_array(const ArrayData& array, std::int64_t start, std::int64_t length) {
    // The physical row in this array's buffers. With an array offset of 5 and a start of 3,
    // reading begins at row 8.
    const std::int64_t first = array.offset + start;
    const auto id = array.type->id();
    const BufferPtr& validity = array.buffers.empty() ? nullptr : array.buffers[0];
    std::int64_t nulls = 0;
    if (id == TypeId::Null) {
      nulls = length;
    } else if (validity) {
      // The stored count covers the whole array, so it is used only when all rows are written. For
      // a part, the valid bits are counted: 10 rows with 7 bits set have 3 nulls. Without a bitmap
      // the count stays 0.
      nulls = (start == 0 && length == array.length) ? array.null_count
                                                     : length - bits::count_set(validity->data(), first, length);
    }
    nodes_.emplace_back(length, nulls);
    // A Null array has a node but no buffers at all, not even an empty validity entry.
    if (id == TypeId::Null) return;

    // The empty entry keeps the validity slot, so that the buffers after it stay in the positions
    // a reader expects. The other branch can use `validity` directly, because a count above 0
    // comes only from an existing bitmap.
    if (nulls == 0) {
      add_buffer(nullptr, 0);
    } else {
      add_bits(validity->data(), first, length);
    }

    switch (id) {
      case TypeId::Boolean:
        add_bits(array.buffers[1]->data(), first, length);
        return;
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::List:
      case TypeId::Map: {
        // Only the elements these rows refer to are written. With offsets 0, 3, 5, 9 and rows 1
        // and 2, begin is 3 and end is 9: the message gets offsets 0, 2, 6 and the 6 elements from
        // 3 on.
        auto [begin, end] = add_offsets<std::int32_t>(*array.buffers[1], first, length);
        if (id == TypeId::List || id == TypeId::Map) {
          add_array(*array.children[0], begin, end - begin);
        } else {
          add_buffer(array.buffers[2]->data() + begin, static_cast<std::size_t>(end - begin));
        }
        return;
      }
      case TypeId::LargeUtf8: {
        auto [begin, end] = add_offsets<std::int64_t>(*array.buffers[1], first, length);
        add_buffer(array.buffers[2]->data() + begin, static_cast<std::size_t>(end - begin));
        return;
      }
      case TypeId::Struct:
        // A struct's offset applies to its children as well, so `first` is passed and not `start`.
        // Each child then adds its own offset: with 2 on the struct and 1 on the child, reading
        // starts at the child's row 3.
        for (const auto& child : array.children) add_array(*child, first, length);
        return;
      default: {
        const auto width = static_cast<std::size_t>(array.type->bit_width() / 8);
        // For 8-byte values with first = 3 and length = 4, this is 32 bytes starting at byte 24.
        add_buffer(array.buffers[1]->data() + static_cast<std::size_t>(first) * width,
                   static_cast<std::size_t>(length) * width);
        return;
      }
    }
  }

  // These three are final only after the last add_array call, as each call appends to them.
  const std::vector<wire::FieldNode>& nodes() const { return nodes_; }
  const std::vector<wire::BufferRef>& buffers() const { return buffers_; }
  std::size_t body_length() const { return length_; }

  template <typename Visit>
  void visit_pieces(Visit&& visit) const {
    // Empty buffers have no piece, so `visit` is not called for them although buffers() lists
    // them.
    for (const auto& piece : pieces_) visit(piece.data, piece.size, piece.offset);
  }

  // Writes the body, `body_length()` bytes, padding included.
  void write_body(std::uint8_t* out) const {
    // `at` is the end of what has been written so far. Pieces are stored by rising offset without
    // overlap, so one pass fills each gap with zeros before the next piece, and the tail after the
    // last. `out` therefore needs no clearing beforehand.
    std::size_t at = 0;
    for (const auto& piece : pieces_) {
      if (piece.offset > at) std::memset(out + at, 0, piece.offset - at);
      if (piece.size > 0) std::memcpy(out + piece.offset, piece.data, piece.size);
      at = piece.offset + piece.size;
    }
    if (length_ > at) std::memset(out + at, 0, length_ - at);
  }

 private:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
  };

  // Stores the pointer, not the bytes, so `data` must stay valid as long as the writer.
  void add_buffer(const std::uint8_t* data, std::size_t size) {
    const auto offset = length_;
    if (size > 0) pieces_.push_back({data, size, offset});
    // Rounds the end up to the alignment, where the next buffer starts. With alignment 8, 13 bytes
    // at offset 0 give (13 + 7) / 8 * 8 = 16. The recorded length stays 13, without the padding.
    length_ = (offset + size + alignment_ - 1) / alignment_ * alignment_;
    buffers_.emplace_back(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(size));
  }

  // A copy of the bytes, kept as long as the writer; its heap memory does not move with the list.
  const std::uint8_t* keep(std::vector<std::uint8_t> bytes) {
    scratch_.push_back(std::move(bytes));
    return scratch_.back().data();
  }

  void add_bits(const std::uint8_t* bitmap, std::int64_t first, std::int64_t length) {
    const auto bytes = static_cast<std::size_t>(bits::bytes_for(length));
    // A whole bitmap from its start whose unused trailing bits are clear goes as it is.
    if (first == 0 && ((length & 7) == 0 || (bitmap[bytes - 1] >> (length & 7)) == 0)) {
      add_buffer(bytes == 0 ? nullptr : bitmap, bytes);
      return;
    }
    auto copy = bits::copy_range(bitmap, first, length);
    // Taken before the move below, since the order in which the arguments are evaluated is not
    // fixed.
    const auto size = copy.size();
    add_buffer(size == 0 ? nullptr : keep(std::move(copy)), size);
  }

  // Writes offsets rebased to start at 0 and returns the original first and last offset.
  template <typename O>
  std::pair<std::int64_t, std::int64_t> add_offsets(const Buffer& offsets, std::int64_t first, std::int64_t length) {
    // n rows have n + 1 offsets, so even a range without rows writes one.
    const auto count = static_cast<std::size_t>(length) + 1;
    const std::uint8_t* source = offsets.data() + first * static_cast<std::int64_t>(sizeof(O));
    O begin, end;
    std::memcpy(&begin, source, sizeof(O));
    std::memcpy(&end, source + (count - 1) * sizeof(O), sizeof(O));
    // This can hold for a later row too, when all rows before it are empty. With offsets 0, 0, 4
    // and first = 1, the source starts at the second 0 and is used without a copy.
    if (begin == 0) {
      add_buffer(source, count * sizeof(O));
      return {begin, end};
    }
    std::vector<O> values(count);
    std::memcpy(values.data(), source, count * sizeof(O));
    // The subtraction keeps every length, as each is the difference of two neighbours. The caller
    // still gets the original begin and end, which it needs to find the data.
    for (auto& value : values) value = static_cast<O>(value - begin);
    std::vector<std::uint8_t> bytes(count * sizeof(O));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    add_buffer(keep(std::move(bytes)), count * sizeof(O));
    return {begin, end};
  }

  std::size_t alignment_;
  std::vector<wire::FieldNode> nodes_;
  std::vector<wire::BufferRef> buffers_;
  std::vector<Piece> pieces_;
  std::vector<std::vector<std::uint8_t>> scratch_;
  // A multiple of alignment_ after each add_buffer, so it is both the next buffer's offset and the
  // padded body length.
  std::size_t length_ = 0;
};

}  // namespace

EncodedMessage encode_schema_message(const Schema& schema) {
  fb::FlatBufferBuilder builder(1024);
  std::vector<fb::Offset<wire::Field>> fields;
  for (const auto& field : schema.fields()) fields.push_back(encode_field(builder, field));
  auto fields_vector = builder.CreateVector(fields);
  auto metadata = encode_metadata(builder, schema.metadata());
  // Buffers go out as they lie in memory, so this states the byte order without converting
  // anything.
  auto header = wire::CreateSchema(builder, wire::Endianness::Little, fields_vector, metadata);
  return {finish(builder, wire::MessageHeader::Schema, header.Union(), 0), {}};
}

// Held through a shared_ptr so that copies of a layout share one writer. Its pieces may point into
// its own scratch_, and a copied writer would still point into the scratch_ of the first.
struct RecordBatchLayout::Body {
  explicit Body(std::size_t alignment) : writer(alignment) {}
  BodyWriter writer;
};

Result<RecordBatchLayout> RecordBatchLayout::make(const RecordBatch& batch, const IpcWriteOptions& options) {
  // A power of two is not required, as the rounding divides: 24 works as well. 0 would be a
  // division by zero.
  if (options.alignment == 0 || options.alignment % 8 != 0) {
    return fail("IPC alignment must be a positive multiple of 8, got " + std::to_string(options.alignment),
                ErrorKind::InvalidInput);
  }
  RecordBatchLayout layout;
  auto body = std::make_shared<Body>(options.alignment);
  BodyWriter& writer = body->writer;
  // body_ gives access only as const; the columns are added through `writer`, before the layout is
  // returned.
  layout.body_ = body;
  for (const auto& column : batch.columns()) writer.add_array(*column.data(), 0, column.length());

  // Built after all columns have been added, because the node list, the buffer list and the body
  // length all go into the metadata.
  fb::FlatBufferBuilder builder(1024);
  auto nodes = builder.CreateVectorOfStructs(writer.nodes());
  auto buffers = builder.CreateVectorOfStructs(writer.buffers());
  auto header = wire::CreateRecordBatch(builder, batch.num_rows(), nodes, buffers);
  layout.metadata_ = finish(builder, wire::MessageHeader::RecordBatch, header.Union(),
                            static_cast<std::int64_t>(writer.body_length()));
  return layout;
}

// make sets body_ on every layout it returns. A layout that has been moved from has lost it, so
// this and the two methods below must not be called on it.
std::size_t RecordBatchLayout::body_length() const { return body_->writer.body_length(); }

void RecordBatchLayout::write_body(std::uint8_t* out) const { body_->writer.write_body(out); }

void RecordBatchLayout::visit_body(
    const std::function<void(const std::uint8_t* data, std::size_t size, std::size_t offset)>& piece) const {
  body_->writer.visit_pieces(piece);
}

Result<EncodedMessage> encode_record_batch_message(const RecordBatch& batch, const IpcWriteOptions& options) {
  auto layout = RecordBatchLayout::make(batch, options);
  if (!layout) return fail(layout.error());
  std::vector<std::uint8_t> body(layout->body_length());
  // An empty vector may return a null data(), and there would be nothing to write. This happens
  // for a batch without columns or with only Null ones.
  if (!body.empty()) layout->write_body(body.data());
  // The metadata is moved out of the local layout. The body is already a copy, so the result no
  // longer depends on the batch.
  return EncodedMessage{std::move(layout->metadata()), std::move(body)};
}

}  // namespace plat::arrow
