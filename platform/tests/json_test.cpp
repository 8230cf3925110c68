/*
 * Pins down the JSON layer from text to typed values and back: which documents the parser refuses
 * and where it places the error, how a record is read by field table, the integer limits, and the
 * written forms. Most cases are tables of input and exact message, so a change in wording or in
 * column counting fails here. Record tests go through read_sample, which chains parsing, field
 * matching and conversion.
 */
#include <gtest/gtest.h>

#include "platform/json/json_record.hpp"
#include "platform/json/json_string.hpp"
#include "platform/json/json_writer.hpp"

using namespace plat::json;

TEST(JsonParse, RefusesMalformedDocuments) {
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n2,]", "trailing comma at line 2 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, DepthLimitAllows127Levels) {
  // nested(3) gives "[[[]]]"; 127 levels pass and 128 are one too many.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto r = parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonParse, DecodesStringsAndKeepsDuplicateMembers) {
  // The raw string hands the escapes to the parser undecoded. The pair d83d, de00 joins into one
  // character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  auto r = parse(R"({"k":"a\u00e9\ud83d\ude00\n","k":2})");
  ASSERT_TRUE(r);
  // Both members named "k" are kept in order; find returns the later one, and a number is held as
  // its text.
  ASSERT_EQ(r->keys.size(), 2u);
  EXPECT_EQ(r->values[0].text, "a\u00e9\U0001F600\n");
  EXPECT_EQ(r->find("k")->text, "2");
}

namespace {
// The order matters: read_sample fetches the fields by index 0, 1 and 2, and the array form of a
// record fills them by position. The flag marks a field that must be present.
constexpr FieldSpec kFields[] = {{"name", true}, {"port", true}, {"note", false}};

// Stops at the first failure, so the order of the steps decides which error is reported. The note
// is converted only to have its type checked; its value is not returned.
plat::Result<std::pair<std::string, std::uint16_t>> read_sample(std::string_view text) {
  auto v = parse(text);
  if (!v) return plat::fail(v.error());
  auto rec = Record::read(*v, "struct Sample", kFields);
  if (!rec) return plat::fail(rec.error());
  auto name = required(*rec, 0, "name", as_string);
  if (!name) return plat::fail(name.error());
  auto port = required(*rec, 1, "port", as_u16);
  if (!port) return plat::fail(port.error());
  auto note = as_opt_string((*rec)[2]);
  if (!note) return plat::fail(note.error());
  return std::make_pair(*name, *port);
}
}  // namespace

TEST(JsonRecord, AppliesRecordRules) {
  struct Case { std::string text; std::string error; };
  // An empty error means the text must be accepted. A record may also be an array: ["a",1] leaves
  // out the optional note, while one element is too few and four are too many. Names are
  // case-sensitive, so "Name" counts as an unknown field and `name` is missing. For a bad value
  // the column is that of its last byte: 65536 ends at column 24.
  const Case cases[] = {
      {R"({"name":"a","port":65535})", ""},
      {R"({"name":"a","port":1,"extra":{"x":[1,2]}})", ""},
      {R"({"name":"a","port":1,"note":null})", ""},
      {R"(["a",1])", ""},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
      {R"(["a",1,"n",4])", "invalid length 4, expected struct Sample with 3 elements at line 1 column 13"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":5432.0})", "invalid type: floating point `5432.0`, expected u16 at line 1 column 25"},
      {R"({"name":"a","port":"5432"})", "invalid type: string \"5432\", expected u16 at line 1 column 25"},
      {R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"Name":"a","port":1})", "missing field `name` at line 1 column 21"},
      {R"({"name":"a","port":1,"note":3})", "invalid type: integer `3`, expected a string at line 1 column 29"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_sample(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, StringMapTakesLaterDuplicate) {
  // The parser keeps both members; it is the conversion to a map that lets the later one win. Null
  // and values that are not strings are refused.
  auto v = parse(R"({"a":"1","a":"2"})");
  auto m = as_string_map(*v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), "2");
  EXPECT_FALSE(as_string_map(*parse("null")));
  EXPECT_FALSE(as_string_map(*parse(R"({"a":1})")));
}

// The refused numbers are one past the largest value: 2^63 for i64 and 2^64 for u64. They must
// fail, not wrap.
TEST(JsonRecord, SignedRangeEdges) {
  EXPECT_EQ(*as_i64(*parse("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(as_i64(*parse("9223372036854775808")));
  EXPECT_EQ(*as_u64(*parse("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(as_u64(*parse("18446744073709551616")));
}

TEST(JsonWriter, PrettyAndCompactSortedForms) {
  // OrderedJson keeps the order of insertion, z before a. SortedJson orders members at every
  // level, so the inner y, x comes out as x, y.
  OrderedJson o;
  o["z"] = 1;
  o["a"] = OrderedJson::object();
  o["s"] = "caf\u00e9 \"q\"";
  EXPECT_EQ(to_pretty(o), "{\n  \"z\": 1,\n  \"a\": {},\n  \"s\": \"caf\u00e9 \\\"q\\\"\"\n}");
  SortedJson s = SortedJson::parse(R"({"b":{"y":1,"x":2},"a":[3]})");
  EXPECT_EQ(to_compact_sorted(s), R"({"a":[3],"b":{"x":2,"y":1}})");
}

// Every byte that needs an escape, at every place within and across eight-byte words, with bytes at
// 0x1F/0x20 and above 0x7F around it that need none.
TEST(JsonString, QuotesEveryByteThatNeedsAnEscapeWhereverItLies) {
  // The second filler holds close neighbours of the bytes to escape: 0x20 after the control range,
  // 0x21 beside the quote, 0x5B and 0x5D around the backslash. It also has bytes above 0x7F, among
  // them 0xFF, which must pass unchanged although it is not UTF-8.
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz", "\x20\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x21\x5B\x5D\xFF!"};
  for (const auto& filler : fillers) {
    for (int c = 0; c <= 0x5C; ++c) {
      // Leaves the 32 control bytes, the quote and the backslash.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // Places 0 to 19 reach into a third eight-byte word. The second filler has only 16 bytes, so
      // from 16 on the place stays the same.
      for (std::size_t at = 0; at < 20; ++at) {
        std::string text = filler.substr(0, std::min(at, filler.size()));
        text.push_back(static_cast<char>(c));
        text += filler.substr(0, 11);
        std::string expected = "\"";
        for (const char ch : text) {
          // Where char is signed, 0xC3 would be negative and count as below 0x20.
          const auto u = static_cast<unsigned char>(ch);
          if (u == '"') expected += "\\\"";
          else if (u == '\\') expected += "\\\\";
          else if (u == '\b') expected += "\\b";
          else if (u == '\f') expected += "\\f";
          else if (u == '\n') expected += "\\n";
          else if (u == '\r') expected += "\\r";
          else if (u == '\t') expected += "\\t";
          else if (u < 0x20) expected += "\\u00" + std::string(1, "0123456789abcdef"[u >> 4]) + "0123456789abcdef"[u & 0xF];
          else expected += ch;
        }
        expected += '"';
        // Text already in the output must survive, as the function appends.
        std::string out = "prefix";
        append_quoted(out, text);
        EXPECT_EQ(out, "prefix" + expected) << "byte " << c << " at " << at;
      }
    }
  }
}
