// Hostile IPC input: every case must give an error value, never a crash.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "arrow_message_generated.h"
#include "platform/arrow/ipc_stream.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace plat::arrow {
namespace {

namespace wire = plat::arrow::wire;
namespace fb = flatbuffers;
using Bytes = std::vector<std::uint8_t>;

// Copies the value in the host's byte order, which agrees with the stream's little-endian lengths
// on a little-endian machine.
void put_u32(Bytes& out, std::uint32_t value) {
  std::uint8_t raw[4];
  std::memcpy(raw, &value, 4);
  out.insert(out.end(), raw, raw + 4);
}

// Uses the real framing code, so marker, length and padding are right and a case fails on what is
// inside the message, not on its frame.
Bytes frame(const Bytes& metadata, const Bytes& body = {}) {
  Bytes out;
  append_framed_message(EncodedMessage{metadata, body}, out);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Only the metadata is kept, because a schema message has no body.
Bytes schema_of(const Schema& schema) { return encode_schema_message(schema).metadata; }

// A schema message with one field whose type is written by `type`.
Bytes custom_schema(const std::function<std::pair<wire::Type, fb::Offset<void>>(fb::FlatBufferBuilder&)>& type,
                    bool dictionary = false, wire::MetadataVersion version = wire::MetadataVersion::V5) {
  // Flatbuffers cannot nest table building: the name, the type table and the encoding have to be
  // complete before CreateField starts the field that refers to them.
  fb::FlatBufferBuilder builder;
  auto name = builder.CreateString("c");
  auto [type_type, type_offset] = type(builder);
  fb::Offset<wire::DictionaryEncoding> encoding = 0;
  // An offset of 0 leaves the encoding out of the field. Otherwise the field claims dictionary 1
  // with signed 32-bit indices.
  if (dictionary) encoding = wire::CreateDictionaryEncoding(builder, 1, wire::CreateIntType(builder, 32, true));
  auto field = wire::CreateField(builder, name, true, type_type, type_offset, encoding);
  auto schema = wire::CreateSchema(builder, wire::Endianness::Little, builder.CreateVector(&field, 1));
  builder.Finish(wire::CreateMessage(builder, version, wire::MessageHeader::Schema, schema.Union(), 0));
  // Copies the bytes out, since the builder owns its buffer and frees it on return.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Describes a record batch message without checking that its parts agree, so a case can start from
// a valid description and spoil one claim at a time. The nodes and buffers are stored in the order
// the reader consumes them.
struct BatchSpec {
  std::int64_t length = 2;
  std::vector<wire::FieldNode> nodes;
  std::vector<wire::BufferRef> buffers;
  std::int64_t body_length = -1;  // -1: the body's size
  bool compressed = false;
  wire::MessageHeader header = wire::MessageHeader::RecordBatch;
};

// Encodes the description as it stands; the body serves only to supply the default body length.
// The caller has to frame the same body behind this metadata.
Bytes batch_message(const BatchSpec& spec, const Bytes& body) {
  fb::FlatBufferBuilder builder;
  auto nodes = builder.CreateVectorOfStructs(spec.nodes);
  auto buffers = builder.CreateVectorOfStructs(spec.buffers);
  fb::Offset<wire::BodyCompression> compression = 0;
  if (spec.compressed) compression = wire::CreateBodyCompression(builder, wire::CompressionCodec::Zstd);
  auto batch = wire::CreateRecordBatch(builder, spec.length, nodes, buffers, compression);
  fb::Offset<void> header = batch.Union();
  // A dictionary batch wraps the record batch table in another table, so both the header offset
  // and the header tag change, and the two must match.
  if (spec.header == wire::MessageHeader::DictionaryBatch) header = wire::CreateDictionaryBatch(builder, 1, batch).Union();
  const auto body_length = spec.body_length >= 0 ? spec.body_length : static_cast<std::int64_t>(body.size());
  builder.Finish(wire::CreateMessage(builder, wire::MetadataVersion::V5, spec.header, header, body_length));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A Utf8 column of two values: validity (none), offsets {o0, o1, o2}, then the bytes.
Bytes utf8_body(std::int32_t o0, std::int32_t o1, std::int32_t o2, std::string_view text) {
  // Rounds the size up to a multiple of 8. With two text bytes that is (16 + 2 + 7) / 8 * 8 = 24:
  // offsets in bytes 0 to 11, padding to 15, text from 16.
  Bytes body((16 + text.size() + 7) / 8 * 8, 0);
  std::memcpy(body.data(), &o0, 4);
  std::memcpy(body.data() + 4, &o1, 4);
  std::memcpy(body.data() + 8, &o2, 4);
  std::memcpy(body.data() + 16, text.data(), text.size());
  return body;
}

// The arguments change only what the message claims; the offsets buffer stays at 12 bytes, enough
// for two rows. utf8_spec(1000) therefore claims 1001 offsets, or 4004 bytes, over a buffer of 12.
BatchSpec utf8_spec(std::int64_t rows = 2, std::int64_t nulls = 0, std::int64_t text_bytes = 2) {
  BatchSpec spec;
  spec.length = rows;
  spec.nodes = {wire::FieldNode(rows, nulls)};
  spec.buffers = {wire::BufferRef(0, 0), wire::BufferRef(0, 12), wire::BufferRef(16, text_bytes)};
  return spec;
}

// Puts a valid schema before the batch so that decoding gets as far as the batch. No end marker is
// added, so the stream's last bytes belong to the batch message.
Bytes utf8_stream(const BatchSpec& spec, const Bytes& body, bool nullable = true) {
  auto schema = schema_of(Schema({Field("s", utf8(), nullable)}));
  return concat({frame(schema), frame(batch_message(spec, body), body)});
}

// A continuation marker followed by a length of zero ends the stream.
Bytes end_marker() { return {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}; }

// The bytes come from a function, so each input is built only when the loop reaches its case.
// Lambdas that capture good_body by reference rely on it outliving the list, which it does as an
// earlier local of the same test.
struct CorruptCase {
  const char* name;
  std::function<Bytes()> bytes;
  const char* error;  // a part of the expected message
};

TEST(ArrowIpcCorrupt, CasesGiveErrors) {
  const auto good_body = utf8_body(0, 1, 2, "ab");
  const std::vector<CorruptCase> cases{
      {"empty input", [] { return Bytes{}; }, "IPC stream without a schema"},
      {"partial length", [] { return Bytes{0xFF, 0xFF}; }, "truncated IPC stream"},
      {"metadata past the end",
       [] {
         Bytes b;
         put_u32(b, 0xFFFFFFFF);
         // 2147483632 is still positive as a signed 32-bit length, so it passes the sign check and
         // must fail because no metadata follows.
         put_u32(b, 0x7FFFFFF0);
         return b;
       },
       "message metadata cut short"},
      {"negative length",
       [] {
         Bytes b;
         put_u32(b, 0xFFFFFFFF);
         // With only the top bit set, the length reads as -2147483648 when taken as signed.
         put_u32(b, 0x80000000);
         return b;
       },
       "negative message length"},
      {"garbage flatbuffer", [] { return frame(Bytes(24, 0xAB)); }, "not a valid message flatbuffer"},
      {"batch before schema", [&] { return frame(batch_message(utf8_spec(), good_body), good_body); },
       "does not start with a schema"},
      {"body cut short",
       [&] {
         auto stream = utf8_stream(utf8_spec(), good_body);
         // The body is the last thing in the stream, so the missing 8 bytes come out of it and the
         // metadata stays whole.
         stream.resize(stream.size() - 8);
         return stream;
       },
       "message body cut short"},
      {"buffer outside the body",
       [&] {
         auto spec = utf8_spec();
         // The body has 24 bytes, so this range starts far beyond its end although its length is
         // small.
         spec.buffers[2] = wire::BufferRef(4096, 2);
         return utf8_stream(spec, good_body);
       },
       "lies outside the message body"},
      {"negative buffer offset",
       [&] {
         auto spec = utf8_spec();
         // -8 + 12 = 4 lies inside the body, so a check of the end alone would accept this range;
         // the start has to be checked too.
         spec.buffers[1] = wire::BufferRef(-8, 12);
         return utf8_stream(spec, good_body);
       },
       "lies outside the message body"},
      {"buffer length overflowing",
       [&] {
         auto spec = utf8_spec();
         // Offset plus length exceeds the Int64 maximum, so the bounds check has to get by without
         // adding the two.
         spec.buffers[1] = wire::BufferRef(8, std::numeric_limits<std::int64_t>::max());
         return utf8_stream(spec, good_body);
       },
       "lies outside the message body"},
      {"length beyond the offsets", [&] { return utf8_stream(utf8_spec(1000), good_body); }, "offsets buffer too short"},
      {"huge length", [&] { return utf8_stream(utf8_spec(std::int64_t{1} << 40), good_body); }, "out of range"},
      {"null count above length", [&] { return utf8_stream(utf8_spec(2, 3), good_body); }, "null count out of range"},
      {"nulls without a bitmap", [&] { return utf8_stream(utf8_spec(2, 1), good_body); },
       "nulls without a validity bitmap"},
      {"null count disagreeing with the bitmap",
       [&] {
         auto spec = utf8_spec(2, 2);
         // Reusing a text byte as the bitmap leaves the body unchanged, so the stated count is the
         // only thing in conflict.
         spec.buffers[0] = wire::BufferRef(16, 1);  // the byte 'a' = 0b01100001: one null of two
         return utf8_stream(spec, good_body);
       },
       "null count 2 but the bitmap has 1"},
      {"no field nodes",
       [&] {
         auto spec = utf8_spec();
         // The schema still has one column, which now finds no node to take its length and null
         // count from.
         spec.nodes.clear();
         return utf8_stream(spec, good_body);
       },
       "fewer field nodes"},
      {"too few buffers",
       [&] {
         auto spec = utf8_spec();
         // Drops the text range. A Utf8 column takes three buffers, and validity and offsets alone
         // are left.
         spec.buffers.pop_back();
         return utf8_stream(spec, good_body);
       },
       "fewer buffers"},
      {"extra field nodes",
       [&] {
         auto spec = utf8_spec();
         // The single column uses the first node, so this one is left over after the schema's
         // fields are decoded.
         spec.nodes.push_back(wire::FieldNode(2, 0));
         return utf8_stream(spec, good_body);
       },
       "more field nodes or buffers"},
      {"decreasing offsets", [] { auto body = utf8_body(0, 2, 1, "ab"); return utf8_stream(utf8_spec(), body); },
       "offsets decrease"},
      {"negative first offset", [] { auto body = utf8_body(-1, 1, 2, "ab"); return utf8_stream(utf8_spec(), body); },
       "negative offset"},
      {"offsets past the text", [] { auto body = utf8_body(0, 1, 9, "ab"); return utf8_stream(utf8_spec(), body); },
       "offsets point past the value bytes"},
      {"invalid UTF-8", [] { auto body = utf8_body(0, 1, 2, "a\xff"); return utf8_stream(utf8_spec(), body); },
       "value 1 is not valid UTF-8"},
      {"column shorter than the batch",
       [&] {
         auto spec = utf8_spec(1);
         // The node's single row is valid by itself, since its offsets fit. Only comparing the
         // column's length with the batch's reveals the mismatch.
         spec.length = 2;
         return utf8_stream(spec, good_body);
       },
       "has 1 rows where the batch has 2"},
      {"null in a non-nullable field",
       [&] {
         auto spec = utf8_spec(2, 1);
         Bytes body = good_body;
         // Grows the 24-byte body by 8 zero bytes to make room for a bitmap behind the text.
         body.resize(32, 0);
         // Bit 0 is set and bit 1 clear: row 0 is valid and row 1 null. That agrees with the
         // stated null count of 1, so the field's nullability is the only rule broken.
         body[24] = 0b01;
         spec.buffers[0] = wire::BufferRef(24, 1);
         return utf8_stream(spec, body, /*nullable=*/false);
       },
       "is not nullable"},
      {"compressed body",
       [&] {
         auto spec = utf8_spec();
         // Just the compression table is added and the body stays plain, so the refusal has to
         // come from the metadata.
         spec.compressed = true;
         return utf8_stream(spec, good_body);
       },
       "compressed IPC bodies are not supported"},
      {"dictionary batch",
       [&] {
         auto spec = utf8_spec();
         spec.header = wire::MessageHeader::DictionaryBatch;
         return utf8_stream(spec, good_body);
       },
       "dictionary batches"},
      {"second schema",
       [] {
         auto schema = frame(schema_of(Schema({Field("s", utf8())})));
         return concat({schema, schema});
       },
       "a second schema message"},
      {"unsupported type",
       [] {
         return frame(custom_schema([](fb::FlatBufferBuilder& b) {
           return std::pair{wire::Type::DecimalType, wire::CreateDecimalType(b, 10, 2).Union()};
         }));
       },
       "Arrow type Decimal is not supported"},
      {"unknown type tag",
       [] {
         return frame(custom_schema([](fb::FlatBufferBuilder& b) {
           // The tag has no matching type, but a real table is attached, so the case does not end
           // up as a missing table.
           return std::pair{static_cast<wire::Type>(99), wire::CreateNullType(b).Union()};
         }));
       },
       "not supported"},
      {"type tag without its table",
       [] {
         return frame(custom_schema([](fb::FlatBufferBuilder&) {
           // The tag says integer while the zero offset leaves the table out; a reader that
           // trusted the tag would follow a null table.
           return std::pair{wire::Type::IntType, fb::Offset<void>(0)};
         }));
       },
       "field type without its table"},
      {"odd integer width",
       [] {
         return frame(custom_schema([](fb::FlatBufferBuilder& b) {
           return std::pair{wire::Type::IntType, wire::CreateIntType(b, 12, true).Union()};
         }));
       },
       "integer of 12 bits"},
      {"dictionary-encoded field",
       [] {
         return frame(custom_schema(
             [](fb::FlatBufferBuilder& b) { return std::pair{wire::Type::Utf8Type, wire::CreateUtf8Type(b).Union()}; },
             true));
       },
       "dictionary-encoded field 'c' is not supported"},
      {"old metadata version",
       [] {
         return frame(custom_schema(
             [](fb::FlatBufferBuilder& b) { return std::pair{wire::Type::Utf8Type, wire::CreateUtf8Type(b).Union()}; },
             false, wire::MetadataVersion::V3));
       },
       "metadata version 3 is not supported"},
      {"list offsets past the child",
       [] {
         // List<Int32> of one element [0, 5) over a child of 2 values.
         auto schema = schema_of(Schema({Field("l", list(int32()))}));
         // Bytes 0 to 7 hold the two list offsets and bytes 8 to 15 the two child values.
         Bytes body(24, 0);
         const std::int32_t offsets[2] = {0, 5};
         std::memcpy(body.data(), offsets, 8);
         BatchSpec spec;
         spec.length = 1;
         // Nodes go parent first: one list row, then two child values. The offsets claim child
         // values 0 to 4, so the end of 5 exceeds the child's length of 2.
         spec.nodes = {wire::FieldNode(1, 0), wire::FieldNode(2, 0)};
         // The buffers follow the same order: list validity, list offsets, child validity, child
         // values. The empty ranges stand for absent bitmaps, allowed because both null counts are
         // 0.
         spec.buffers = {wire::BufferRef(0, 0), wire::BufferRef(0, 8), wire::BufferRef(0, 0), wire::BufferRef(8, 8)};
         return concat({frame(schema), frame(batch_message(spec, body), body)});
       },
       "offsets point past the child array"},
      {"deeply nested fields",
       [] {
         DataTypePtr type = int32();
         // Wraps the type in 200 struct levels, each fine by itself, so the depth alone is what
         // gets the message refused.
         for (int i = 0; i < 200; ++i) type = struct_({Field("x", type)});
         return frame(schema_of(Schema({Field("deep", type)})));
       },
       "invalid IPC message"},
  };

  // The unspoiled Utf8 stream reads.
  auto good = read_ipc_stream(concat({utf8_stream(utf8_spec(), good_body), end_marker()}));
  // Without this control, a mistake in the helpers could make the cases above fail for the wrong
  // reason.
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->batches.at(0)->column(0).to_string(), "[\"a\", \"b\"]");

  for (const auto& c : cases) {
    auto result = read_ipc_stream(c.bytes());
    // Has to stop here if the input was read, because the next line needs an error to look at.
    ASSERT_FALSE(result) << c.name;
    // Looks for a fragment in the whole error chain, so a case need not spell out the context
    // added around its message.
    EXPECT_NE(result.error().chain().find(c.error), std::string::npos) << c.name << ": " << result.error().chain();
  }
}

// Touches every value so that a bad buffer would be read.
void touch(const IpcStreamContents& contents) {
  for (const auto& batch : contents.batches) (void)batch->to_string();
}

// Expects no particular outcome, as some spoiled streams are still readable: a cut between two
// messages looks like a stream without an end marker, and a changed value byte may give another
// valid value. The test fails by crashing or through a sanitizer report.
TEST(ArrowIpcCorrupt, EveryTruncationAndByteFlipIsSafe) {
  auto batches = testing::sample_batches();
  const auto stream = *write_ipc_stream(batches[0]->schema(), batches);
  for (std::size_t size = 0; size < stream.size(); ++size) {
    auto result = read_ipc_stream(std::span(stream.data(), size));
    if (result) touch(*result);
  }
  for (std::size_t at = 0; at < stream.size(); ++at) {
    // Clears all bits, sets all bits, or leaves just the top bit, which turns a length or offset
    // negative when it hits the most significant byte.
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}}) {
      // Starts from a fresh copy each time, so exactly one byte differs from the valid stream.
      auto spoiled = stream;
      // The byte already has this value, so the stream would not be spoiled at all.
      if (spoiled[at] == value) continue;
      spoiled[at] = value;
      auto result = read_ipc_stream(spoiled);
      if (result) touch(*result);
    }
  }
}

}  // namespace
}  // namespace plat::arrow
