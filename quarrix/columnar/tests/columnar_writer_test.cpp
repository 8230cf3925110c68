/*
 * Checks the byte log that a writer keeps for each column and the number type it settles on when
 * serializing. Single operations are first encoded and decoded against exact bytes, then the same
 * bytes are expected from the writer after real record calls. Further tests cover the order of
 * documents, overlong names and the detection or forcing of number types. Only the last of these
 * writes a whole file and reopens it, to see which types were stored.
 */
#include <gtest/gtest.h>

#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/writer/columnar_writer.hpp"

namespace quarrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ColumnOperationTest, RecordBytes) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> encode;
    Bytes expected;
  };
  // The low bits of the first byte give the number of bytes that follow, and 0x40 marks a value as
  // opposed to a document start. Numbers put a type byte first: 0 for I64, 1 for U64, 2 for F64.
  // High zero bytes are dropped, so u64 300 (0x012C) becomes 0x43, then 0x01, then 2C 01 in
  // little-endian order. Zero needs no payload bytes at all.
  const std::vector<Case> cases{
      {"start doc 0", [](Bytes& b) { encode_start_doc(0, b); }, {0x00}},
      {"start doc 256", [](Bytes& b) { encode_start_doc(256, b); }, {0x02, 0x00, 0x01}},
      {"start doc 2^24", [](Bytes& b) { encode_start_doc(1u << 24, b); }, {0x04, 0, 0, 0, 1}},
      {"bool true", [](Bytes& b) { encode_value(true, b); }, {0x41, 0x01}},
      {"u64 300", [](Bytes& b) { encode_value(NumericalValue::u64(300), b); }, {0x43, 0x01, 0x2C, 0x01}},
      {"i64 -1", [](Bytes& b) { encode_value(NumericalValue::i64(-1), b); }, {0x42, 0x00, 0x01}},
      {"i64 0", [](Bytes& b) { encode_value(NumericalValue::i64(0), b); }, {0x41, 0x00}},
      {"f64 1.0", [](Bytes& b) { encode_value(NumericalValue::f64(1.0), b); }, {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"term id 0", [](Bytes& b) { encode_value(std::uint32_t{0}, b); }, {0x40}},
      {"term id 70000", [](Bytes& b) { encode_value(std::uint32_t{70000}, b); }, {0x43, 0x70, 0x11, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes b;
    c.encode(b);
    EXPECT_EQ(b, c.expected) << c.what;
  }
  // Doubles print without trailing zeros and without an exponent. The message for a forbidden
  // input type contains this text.
  for (const auto& [value, text] : std::vector<std::pair<NumericalValue, std::string>>{
           {NumericalValue::i64(-5), "I64(-5)"}, {NumericalValue::u64(7), "U64(7)"},
           {NumericalValue::f64(2.5), "F64(2.5)"}, {NumericalValue::f64(1.0), "F64(1)"},
           {NumericalValue::f64(0.1234567), "F64(0.1234567)"}, {NumericalValue::f64(1e20), "F64(100000000000000000000)"}})
    EXPECT_EQ(value.to_string(), text);
  Bytes ip;
  encode_value(Ipv6Addr{1, 2}, ip);
  // An address always takes its full 16 bytes, so its header is 0x40 + 16 = 0x50 and the total is
  // 17.
  EXPECT_EQ(ip.size(), 17u);
  EXPECT_EQ(ip[0], 0x50);

  // Decoding gives back what was encoded, including signed extremes.
  Bytes stream;
  const std::vector<NumericalValue> values{NumericalValue::i64(INT64_MIN), NumericalValue::i64(INT64_MAX),
                                           NumericalValue::u64(UINT64_MAX), NumericalValue::f64(-2.5)};
  encode_start_doc(7, stream);
  for (auto v : values) encode_value(v, stream);
  std::vector<ColumnOperation<NumericalValue>> ops;
  decode_operations(stream, ops);
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].doc, 7u);
  // The document start is an operation of its own at index 0, so value i is found at i + 1.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(ops[i + 1].value, values[i]);
  std::vector<ColumnOperation<bool>> bad;
  // A header with the top bit set is rejected. The next input announces three bytes but has only
  // one left, and this must throw instead of reading past the end.
  EXPECT_THROW(decode_operations(Bytes{0x80}, bad), std::logic_error);
  EXPECT_THROW(decode_operations(Bytes{0x43, 0x01}, bad), std::logic_error);
}

TEST(ColumnarWriterTest, RecordingFollowsDocuments) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_bool(0, "b", true));
  EXPECT_EQ(w.operation_bytes("b", ColumnType::Bool), (Bytes{0x00, 0x41, 0x01}));
  ASSERT_TRUE(w.record_numerical(256, "n", NumericalValue::u64(300)));
  // The document start is written before the first value: 02 00 01 for document 256, then the four
  // bytes of the value 300.
  EXPECT_EQ(w.operation_bytes("n", ColumnType::U64), (Bytes{0x02, 0x00, 0x01, 0x43, 0x01, 0x2C, 0x01}));
  // Document order is kept per column: "s" may start at 3 although "n" is already at 256.
  ASSERT_TRUE(w.record_str(3, "s", "x"));
  ASSERT_TRUE(w.record_str(3, "s", "y"));
  // One start for document 3, then term ids 0 and 1.
  EXPECT_EQ(w.operation_bytes("s", ColumnType::Str), (Bytes{0x01, 0x03, 0x40, 0x41, 0x01}));

  // A value for an earlier document is refused and changes nothing.
  ASSERT_TRUE(w.record_bool(5, "b", false));
  const Bytes before = w.operation_bytes("b", ColumnType::Bool);
  auto late = w.record_bool(2, "b", true);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(w.operation_bytes("b", ColumnType::Bool), before);
  EXPECT_FALSE(w.record_str(1, "s", "z").has_value());
  // Document 3 would be fine for "s", but "n" has already reached 256.
  EXPECT_FALSE(w.record_numerical(3, "n", NumericalValue::u64(1)).has_value());
}

TEST(ColumnarWriterTest, NamesCountUpToTheirFirst65535Bytes) {
  ColumnarWriter w;
  // The two names differ only in byte 65536, so they refer to the same column. The second value
  // belongs to document 0 as well and therefore adds no new document start.
  const std::string long_a = std::string(65535, 'n') + "a";
  const std::string long_b = std::string(65535, 'n') + "b";
  ASSERT_TRUE(w.record_bool(0, long_a, true));
  ASSERT_TRUE(w.record_bool(0, long_b, false));
  EXPECT_EQ(w.operation_bytes(long_a, ColumnType::Bool), (Bytes{0x00, 0x41, 0x01, 0x41, 0x00}));
}

TEST(ColumnarWriterTest, NumericalTypeDetectionAndForcing) {
  ColumnarWriter w;
  // Detection moves to U64 at 2^63 - 1 itself, so "a" becomes U64 while "b", one less, stays I64.
  // In "c", -1 rules out U64 and 2^63 rules out I64, which leaves F64.
  w.record_numerical(0, "a", NumericalValue::u64(9223372036854775807ULL));
  w.record_numerical(0, "b", NumericalValue::u64(9223372036854775806ULL));
  w.record_numerical(0, "c", NumericalValue::i64(-1));
  w.record_numerical(1, "c", NumericalValue::u64(1ULL << 63));
  w.record_numerical(0, "d", NumericalValue::i64(3));
  // Forcing after a value was recorded works when that value can be held by the new type, as 3 can
  // by F64.
  w.force_numerical_type("d", NumericalType::F64);
  w.record_numerical(0, "e", NumericalValue::i64(-5));
  // The inner catch checks the message and throws again, because EXPECT_THROW needs to see the
  // exception itself. A recorded -5 does not fit U64, and after the refusal "e" is still expected
  // to be I64.
  EXPECT_THROW(
      {
        try {
          w.force_numerical_type("e", NumericalType::U64);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
          throw;
        }
      },
      std::logic_error);
  w.force_numerical_type("f", NumericalType::I64);
  try {
    // A type forced before the first value is strict about the input type: U64(7) is refused
    // although 7 would fit I64.
    w.record_numerical(0, "f", NumericalValue::u64(7));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Input type forbidden. This column has been forced to type I64, received U64(7)");
  }
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  ASSERT_TRUE(w.serialize(2, sink));
  auto reader = ColumnarReader::open(FileSlice(OwnedBytes(out)));
  ASSERT_TRUE(reader.has_value());
  const std::vector<std::pair<const char*, ColumnType>> expected{
      {"a", ColumnType::U64}, {"b", ColumnType::I64}, {"c", ColumnType::F64},
      {"d", ColumnType::F64}, {"e", ColumnType::I64}, {"f", ColumnType::I64}};
  // "f" must be in the file with its forced type even though its only value was refused.
  for (const auto& [name, type] : expected) {
    auto handles = (*reader)->read_columns(name);
    ASSERT_EQ(handles->size(), 1u) << name;
    EXPECT_EQ((*handles)[0].column_type(), type) << name;
  }
}

}  // namespace
}  // namespace quarrix::columnar
