/*
 * Checks the stored byte form of values in both directions: round trips, exact bytes for chosen
 * values, and the exact error for damaged input. The encode and decode helpers wrap the codec for
 * single values, and decode reads the header and the payload from one reader, in that order.
 * Separate tests cover the store version's effect on dates, the nesting limit, pre-tokenized text,
 * the older JSON object form and the conversion from JSON.
 */
#include "quarrix/src/schema/value_codec.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/json/json_value.hpp"
#include "quarrix/common/vint.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;

B encode(const OwnedValue& v) {
  B out;
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_TRUE(encode_stored_value(out, v));
  return out;
}

DecodeResult<OwnedValue> decode(const B& bytes, std::uint8_t version = 2, std::size_t* left = nullptr) {
  ByteReader r(bytes);
  auto h = read_value_kind(r, version);
  if (!h) return tl::unexpected(h.error());
  auto v = decode_stored_value(r, *h);
  // Reports the unread bytes even when the value fails, but leaves *left alone if the header could
  // not be read.
  if (left) *left = r.rest.size();
  return v;
}

std::string error_text(const B& bytes, std::uint8_t version = 2) {
  auto v = decode(bytes, version);
  EXPECT_FALSE(v.has_value());
  // An unexpected success is already recorded above; returning empty text avoids asking a valid
  // result for its error.
  return v ? std::string() : v.error().text();
}

PreTokenizedString sample_pretok() {
  Token t;
  t.offset_from = 0;
  t.offset_to = 5;
  t.position = 0;
  t.text = "hello";
  t.position_length = 1;
  return {"hello \"world\"", {t}};
}

TEST(ValueCodec, EveryKindRoundTrips) {
  IpAddr ip;
  ip.octets = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  // NaN is among the values, so the comparison below needs OwnedValue equality to accept NaN as
  // equal to itself, which plain double comparison does not.
  const std::vector<OwnedValue> values = {
      OwnedValue(),
      OwnedValue("text with \xc3\xa9"),
      OwnedValue(sample_pretok()),
      OwnedValue(std::numeric_limits<std::uint64_t>::max()),
      OwnedValue(std::numeric_limits<std::int64_t>::min()),
      OwnedValue(-0.0),
      OwnedValue(std::numeric_limits<double>::quiet_NaN()),
      OwnedValue(-std::numeric_limits<double>::infinity()),
      OwnedValue(true),
      OwnedValue(false),
      OwnedValue(DateTime{-1234567890123}),
      OwnedValue(Facet::from_encoded("/a\0b")),
      OwnedValue(Bytes{{0, 255, 7}}),
      OwnedValue(ip),
      OwnedValue(OwnedArray{}),
      OwnedValue(OwnedObject{}),
      OwnedValue(OwnedArray{OwnedValue(1.5), OwnedValue(OwnedObject{{"k", OwnedValue(OwnedArray{OwnedValue()})},
                                                                     {"k", OwnedValue("dup keeps order")}})}),
  };
  for (const auto& v : values) {
    const B bytes = encode(v);
    // Starts at a value no case can produce, so the 0 below proves that the decoder used up
    // exactly the bytes written.
    std::size_t left = 99;
    auto back = decode(bytes, 2, &left);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(left, 0U);
  }
}

TEST(ValueCodec, FixedEncodings) {
  // Float words sort like the floats.
  std::vector<double> ordered = {-1.5, -0.0, 0.0, 2.0};
  // The two zeros are the tightest pair: -0.0 maps to 0x7fffffffffffffff and 0.0 to
  // 0x8000000000000000, the very next word.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(f64_to_stored_word(ordered[i]), f64_to_stored_word(ordered[i + 1]));
  }
  EXPECT_EQ(encode(OwnedValue(OwnedObject{})), (B{13, 0x80}));
  OwnedObject three = {{"a", OwnedValue()}, {"b", OwnedValue()}, {"c", OwnedValue()}};
  // Keys and values are counted separately, so three entries give 6, and 0x80 marks the last byte
  // of the number.
  EXPECT_EQ(encode(OwnedValue(three))[1], 0x86);
  IpAddr loopback;
  loopback.octets[15] = 1;
  B ipb = encode(OwnedValue(loopback));
  // Octets are stored last to first, which puts the 1 of octet 15 right after the code.
  EXPECT_EQ(ipb, (B{10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*decode(B{11}), OwnedValue());
  EXPECT_EQ(*decode(B{0, 0x83, 'a', 'b', 'c'}), OwnedValue("abc"));
  B empty_doc;
  ASSERT_TRUE(encode_document(empty_doc, {}));
  EXPECT_EQ(empty_doc, (B{0x80}));
}

TEST(ValueCodec, DatesFollowTheStoreVersion) {
  // Code 5 followed by the number 5, low byte first. Version 1 counts microseconds, so it reads as
  // 5000 ns; version 2 counts nanoseconds.
  B five = {5, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*decode(five, 1), OwnedValue(DateTime{5000}));
  EXPECT_EQ(*decode(five, 2), OwnedValue(DateTime{5}));
}

TEST(ValueCodec, CorruptInputIsRefused) {
  const std::string eof = "The value could not be read: failed to fill whole buffer";
  struct Case {
    B bytes;
    std::string text;
  };
  // Each entry goes wrong at one point: {1, 1, 2, 3} has three of the eight bytes of a U64, and
  // 0x05 lacks the end mark of a length, so another byte is expected. The object with count 3
  // cannot be paired into keys and values, and the one with count 2 has a U64 where its key
  // belongs.
  const std::vector<Case> cases = {
      {{}, eof},
      {{7, 1}, "The value could not be read: No extended field type is associated with code 1"},
      {{14}, "The value could not be read: No field type is associated with code 14"},
      {{9, 2}, "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {{1, 1, 2, 3}, eof},
      // A text that promises more than is left fails instead of returning what remains.
      {{0, 0x8a, 'a', 'b', 'c', 'd'}, eof},
      {{0, 0x82, 0xff, 0xfe}, "The value could not be read: stream did not contain valid UTF-8"},
      {{0, 0x05}, "The value could not be read: Reach end of buffer while reading VInt"},
      // Counts far beyond the bytes left are refused before anything is reserved.
      {{12, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x81}, eof},
      {{13, 0x83, 0, 0x81, 'a', 11, 0}, "Deserializer should not be empty as it is not marked as complete, this is a bug"},
      {{13, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 11}, "Type Mismatch: Expected String but found U64"},
      {{7, 0, 0x82, '{', '}'}, "The value could not be read: Failed to parse string data as PreTokenizedString."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ValueCodec, NestingIsLimited) {
  B deep;
  // Each pair opens an array with one element, so the null added afterwards sits 200 levels deep.
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {12, 0x81});
  deep.push_back(11);
  EXPECT_FALSE(decode(deep));
  OwnedValue v;
  for (int i = 0; i < 200; ++i) v = OwnedValue(OwnedArray{v});
  B out;
  // The encoder has to refuse the same depth, or it could write values that the decoder would not
  // read back.
  EXPECT_FALSE(encode_stored_value(out, v));
}

TEST(ValueCodec, PreTokenizedJson) {
  // Frames the JSON as a stored value: code 7, extension byte 0, the length, then the text.
  auto accept = [](const std::string& json) {
    B bytes = {7, 0};
    vint_write_u64(json.size(), bytes);
    bytes.insert(bytes.end(), json.begin(), json.end());
    return decode(bytes);
  };
  auto extra = accept(R"({"text":"a","extra":1,"tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a","position_length":1}]})");
  ASSERT_TRUE(extra);
  // In array form the members are found by position: text first, then tokens, each with its five
  // values in fixed order. A member with an unknown name is ignored in the object form.
  auto as_arrays = accept(R"(["a",[[0,1,0,"a",1]]])");
  ASSERT_TRUE(as_arrays);
  EXPECT_EQ(*extra, *as_arrays);
  // position_length is missing and has no default, so the text is refused.
  EXPECT_FALSE(accept(R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a"}]})"));
  // The written form is compact, members in their fixed order.
  B bytes = encode(OwnedValue(sample_pretok()));
  // Skips the code, the extension byte and the length. The JSON has 117 bytes, and lengths below
  // 128 take a single byte.
  std::string json(bytes.begin() + 3, bytes.end());
  EXPECT_EQ(json,
            R"({"text":"hello \"world\"","tokens":[{"offset_from":0,"offset_to":5,"position":0,"text":"hello","position_length":1}]})");
}

// Values written from rows carry no tokens: a pre-tokenized text becomes a null at any depth, and
// everything else is encoded as usual.
TEST(ValueCodec, PreTokenizedAsNullWhenWrittenWithoutTokens) {
  const OwnedValue value(OwnedObject{{"p", OwnedValue(sample_pretok())},
                                     {"a", OwnedValue(OwnedArray{OwnedValue(sample_pretok()), OwnedValue(true)})},
                                     {"n", OwnedValue()}});
  B out;
  ASSERT_TRUE(encode_stored_value_without_tokens(out, value));
  // The nulls (11) take the places of the texts, so the counts still hold: 0x86 for three entries
  // and 0x82 for two array items.
  EXPECT_EQ(out, (B{13, 0x86, 0, 0x81, 'p', 11, 0, 0x81, 'a', 12, 0x82, 11, 9, 1, 0, 0x81, 'n', 11}));
  out.clear();
  ASSERT_TRUE(encode_stored_value_without_tokens(out, OwnedValue(sample_pretok())));
  EXPECT_EQ(out, B{11});
  EXPECT_EQ(encode(OwnedValue(std::uint64_t{1})), [] {
    B plain;
    EXPECT_TRUE(encode_stored_value_without_tokens(plain, OwnedValue(std::uint64_t{1})));
    return plain;
  }());
}

TEST(ValueCodec, LegacyJsonObject) {
  // Has a leading space, a repeated key and a text that only begins like a date. The result is
  // sorted by key, "b" keeps its later value -1.5, and "2024x" stays text.
  std::string json = R"( {"b":1,"a":"2024-01-02T03:04:05+01:00","b":-1.5,"c":"2024x"})";
  B bytes = {8};
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.push_back(11);  // the next value stays in the reader
  std::size_t left = 0;
  auto v = decode(bytes, 2, &left);
  ASSERT_TRUE(v) << v.error().text();
  const std::int64_t nanos = 1704161045LL * 1'000'000'000;  // 2024-01-02T02:04:05Z
  EXPECT_EQ(*v, OwnedValue(OwnedObject{{"a", OwnedValue(DateTime{nanos})},
                                       {"b", OwnedValue(-1.5)},
                                       {"c", OwnedValue("2024x")}}));
  // Only the null byte is left, so reading ended right at the closing brace.
  EXPECT_EQ(left, 1U);
  B cut = {8, '{', '"', 'a', '"', ':'};
  EXPECT_FALSE(decode(cut));
}

TEST(OwnedValueFromJson, ConversionTable) {
  struct Case {
    std::string json;
    OwnedValue want;
  };
  // Whole numbers become signed while they fit and unsigned from 2^63 on; "1.0" stays a float
  // because of how it is written. Strings become dates only if the whole text is a valid date in
  // range.
  const std::vector<Case> cases = {
      {"9223372036854775807", OwnedValue(std::int64_t{9223372036854775807})},
      {"9223372036854775808", OwnedValue(std::uint64_t{9223372036854775808ULL})},
      {"-1", OwnedValue(std::int64_t{-1})},
      {"1.0", OwnedValue(1.0)},
      {"\"2024-01-02T03:04:05+01:00\"", OwnedValue(DateTime{1704161045LL * 1'000'000'000})},
      {"\"x2024-01-02T03:04:05Z\"", OwnedValue("x2024-01-02T03:04:05Z")},
      {"\"\"", OwnedValue("")},
      {"\"2024-13-45\"", OwnedValue("2024-13-45")},
      // Beyond the nanosecond range: kept as text.
      {"\"9999-01-01T00:00:00Z\"", OwnedValue("9999-01-01T00:00:00Z")},
  };
  for (const auto& c : cases) {
    auto parsed = plat::json::parse(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(OwnedValue::from_json(*parsed), c.want) << c.json;
  }
}

}  // namespace
}  // namespace quarrix
