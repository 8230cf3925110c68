// The schema's JSON form: a golden schema with every field kind, what absent keys read as, the array
// forms, and the reader's refusals with their exact messages.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json_value.hpp"
#include "platform/json/json_variant.hpp"
#include "platform/json/json_writer.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/tests/golden_schema.hpp"

namespace quarrix {
namespace {

// Works in two steps, parsing the text to a JSON value and building the schema from that value,
// and returns both kinds of failure through the same result. The text itself is not passed to
// Schema::from_json, so the line and column in its messages come from the parsed value, which has
// to keep them. A test that expects a reader message must give well-formed JSON, or the parser
// answers first.
plat::Result<Schema> read_schema(const std::string& text) {
  auto value = plat::json::parse(text);
  if (!value) return tl::unexpected(value.error());
  return Schema::from_json(*value);
}

using namespace golden_schema;

// The entries only this golden schema holds.
constexpr std::string_view kTitleEntry = R"({
  "name": "title",
  "type": "text",
  "options": {
    "indexing": {
      "record": "position",
      "fieldnorms": true,
      "tokenizer": "en_stem"
    },
    "stored": true,
    "fast": false
  }
})";

// A text field without indexing leaves the indexing key out, where the JSON object entry attrs
// writes it as null. The coerce key is present because it is true; title, where it is false, has
// no such key.
constexpr std::string_view kTagEntry = R"({
  "name": "tag",
  "type": "text",
  "options": {
    "stored": false,
    "fast": {
      "with_tokenizer": "raw"
    },
    "coerce": true
  }
})";

// Covers what attrs leaves off: an indexing record, a fast tokenizer and dot expansion. The key
// order differs from that of a text field, as stored comes before indexing here.
constexpr std::string_view kBodyJsonEntry = R"({
  "name": "body_json",
  "type": "json_object",
  "options": {
    "stored": false,
    "indexing": {
      "record": "freq",
      "fieldnorms": false,
      "tokenizer": "default"
    },
    "fast": {
      "with_tokenizer": "whitespace"
    },
    "expand_dots_enabled": true
  }
})";

// A schema holding every field kind, as the meta-file writer prints it.
const std::string kEveryKind = pretty_schema_array({kTitleEntry, kTagEntry, kCountEntry, kDeltaEntry, kScoreEntry,
                                                    kFlagEntry, created_entry("microseconds"), kCategoryEntry,
                                                    kBlobEntry, kAttrsEntry, kBodyJsonEntry, kPeerEntry});

// Builds by hand the same twelve fields as the golden text. A field's place here is both its id
// and its place in the written array, so an entry added to one of the two must be added at the
// same place in the other.
Schema every_kind_schema() {
  SchemaBuilder b;
  // ASSERT_TRUE leaves the enclosing function with a plain return, so it cannot stand directly in
  // a function that returns Schema; this lambda returns void and can hold it. A refused add ends
  // only the lambda, and building goes on without that field.
  auto add = [&](plat::Result<FieldEntry> entry) { ASSERT_TRUE(b.add_field(std::move(entry.value())).has_value()); };
  // The members are indexing, stored, fast and coerce, in that order. WithFreqsAndPositions is
  // written as "position" in the JSON.
  add(FieldEntry::new_text("title", TextOptions{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "en_stem"},
                                                true, FastFieldTextOptions::is_enabled(false), false}));
  add(FieldEntry::new_text("tag", TextOptions{std::nullopt, false, FastFieldTextOptions::with_tokenizer("raw"), true}));
  // NumericOptions takes indexed, fieldnorms, fast, stored and coerce in that order. All are
  // booleans, so swapped values still compile and show only as a difference from the golden text.
  add(FieldEntry::new_u64("count", NumericOptions{true, true, true, false, false}));
  add(FieldEntry::new_i64("delta", NumericOptions{false, false, true, true, true}));
  add(FieldEntry::new_f64("score", NumericOptions{false, false, true, false, false}));
  add(FieldEntry::new_bool("flag", NumericOptions{true, false, false, true, false}));
  add(FieldEntry::new_date("created", DateOptions{true, true, true, true, DatePrecision::Microseconds}));
  add(FieldEntry::new_facet("category", FacetOptions{true}));
  add(FieldEntry::new_bytes("blob", BytesOptions{false, false, true, true}));
  add(FieldEntry::new_json("attrs", JsonObjectOptions{true, std::nullopt, FastFieldTextOptions::is_enabled(false), false}));
  add(FieldEntry::new_json("body_json",
                           JsonObjectOptions{false, TextFieldIndexing{RecordOption::WithFreqs, false, "default"},
                                             FastFieldTextOptions::with_tokenizer("whitespace"), true}));
  // IpAddrOptions starts with fast and stored, followed by indexed and fieldnorms, so these values
  // turn on fast and indexed, as kPeerEntry has it.
  add(FieldEntry::new_ip_addr("peer", IpAddrOptions{true, false, true, false}));
  return std::move(b).build();
}

// Writes, reads and writes again. The first comparison pins the written bytes. The second, between
// the schema that was read and the one built by hand, catches a value that the reader loses or
// changes. The last shows that loading and saving this schema leaves its text as it was.
TEST(SchemaJson, EveryKindIsWrittenByteForByteAndReadBack) {
  const Schema built = every_kind_schema();
  EXPECT_EQ(plat::json::to_pretty(built.to_json()), kEveryKind);

  auto read = read_schema(kEveryKind);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(schema_fields_equal(*read, built));
  EXPECT_EQ(plat::json::to_pretty(read->to_json()), kEveryKind);
  ASSERT_EQ(read->num_fields(), 12u);
  EXPECT_EQ(read->get_field("created"), Field(6));
  EXPECT_EQ(read->get_field_entry(Field(6)).kind(), FieldKind::Date);
  // The name differs from the stored one only in case, and case counts in a lookup.
  EXPECT_EQ(read->get_field("Created"), std::nullopt);
}

// Accepted inputs: one field entry as read, and the same entry as written again (compact).
struct AcceptCase {
  // A label for failure output; the test does not compare it.
  const char* what;
  // A bare entry, without the array brackets that a schema needs; the test adds them.
  const char* input;
  // Often differs from the input, because the writer fills in defaults, drops unknown keys and
  // puts the keys in a fixed order.
  const char* written;

  // GoogleTest finds this friend by argument-dependent lookup when it prints a parameter. Without
  // it the struct would show as raw bytes, and a failure would give little more than a case number
  // to go by.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.what; }
};

// Carries no state; it lets each row run as a test of its own, so a failed row does not keep the
// others from running.
class SchemaJsonAccepts : public ::testing::TestWithParam<AcceptCase> {};

// Judges what the reader made of an entry by writing it back, which brings the defaults into view:
// a text field with empty options comes back with stored false and fast false.
TEST_P(SchemaJsonAccepts, ReadsAndWritesBack) {
  const AcceptCase& c = GetParam();
  auto schema = read_schema(std::string("[") + c.input + "]");
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  ASSERT_EQ(schema->num_fields(), 1u);
  EXPECT_EQ(schema->fields()[0].to_json().dump(), c.written);
}

// For numbers, fieldnorms follows indexed when it is absent or null, so a u64 with indexed true
// and no fieldnorms gets true. An options array is read by position: [true,null,false,true] for
// i64 gives indexed true, fieldnorms true after indexed, fast false and stored true, with coerce
// left at false. In [["freq",false]] the outer array is the text options and the inner one the
// indexing. Tests are named by row index because a test name cannot hold the spaces of the labels,
// so a row added in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaJsonAccepts,
    ::testing::Values(
        AcceptCase{"text with empty options", R"({"name":"a","type":"text","options":{}})",
                   R"({"name":"a","type":"text","options":{"stored":false,"fast":false}})"},
        AcceptCase{"empty indexing takes the defaults", R"({"name":"a","type":"text","options":{"indexing":{}}})",
                   R"({"name":"a","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,)"
                   R"("tokenizer":"default"},"stored":false,"fast":false}})"},
        AcceptCase{"null indexing is none", R"({"name":"a","type":"text","options":{"indexing":null,"stored":true}})",
                   R"({"name":"a","type":"text","options":{"stored":true,"fast":false}})"},
        AcceptCase{"coerce false is not written", R"({"name":"a","type":"text","options":{"coerce":false}})",
                   R"({"name":"a","type":"text","options":{"stored":false,"fast":false}})"},
        AcceptCase{"keys in any order, unknown keys skipped",
                   R"({"options":{"x":[1,{}],"fast":true,"stored":true},"extra":null,"type":"text","name":"a"})",
                   R"({"name":"a","type":"text","options":{"stored":true,"fast":true}})"},
        AcceptCase{"u64 fieldnorms absent follows indexed true",
                   R"({"name":"n","type":"u64","options":{"indexed":true,"stored":false}})",
                   R"({"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false}})"},
        AcceptCase{"u64 fieldnorms null follows indexed true",
                   R"({"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":null,"stored":false}})",
                   R"({"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false}})"},
        AcceptCase{"u64 fieldnorms absent follows indexed false",
                   R"({"name":"n","type":"u64","options":{"indexed":false,"stored":true,"coerce":true}})",
                   R"({"name":"n","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":false,)"
                   R"("stored":true,"coerce":true}})"},
        AcceptCase{"bytes fieldnorms absent follows indexed",
                   R"({"name":"b","type":"bytes","options":{"indexed":true,"fast":false,"stored":false}})",
                   R"({"name":"b","type":"bytes","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false}})"},
        AcceptCase{"date precision absent is seconds",
                   R"({"name":"d","type":"date","options":{"indexed":false,"fieldnorms":false,"stored":false}})",
                   R"({"name":"d","type":"date","options":{"indexed":false,"fieldnorms":false,"fast":false,)"
                   R"("stored":false,"precision":"seconds"}})"},
        AcceptCase{"json object without indexing",
                   R"({"name":"j","type":"json_object","options":{"stored":true,"fast":false}})",
                   R"({"name":"j","type":"json_object","options":{"stored":true,"indexing":null,"fast":false,)"
                   R"("expand_dots_enabled":false}})"},
        AcceptCase{"variants as single-key objects",
                   R"({"name":"d","type":{"date":null},"options":{"indexed":false,"fieldnorms":false,"stored":false,)"
                   R"("precision":{"nanoseconds":{}}}})",
                   R"({"name":"d","type":"date","options":{"indexed":false,"fieldnorms":false,"fast":false,)"
                   R"("stored":false,"precision":"nanoseconds"}})"},
        AcceptCase{"with_tokenizer object skips other keys",
                   R"({"name":"a","type":"text","options":{"fast":{"x":1,"with_tokenizer":"raw"}}})",
                   R"({"name":"a","type":"text","options":{"stored":false,"fast":{"with_tokenizer":"raw"}}})"},
        AcceptCase{"numeric array form with trailing coerce left off",
                   R"({"name":"n","type":"i64","options":[true,null,false,true]})",
                   R"({"name":"n","type":"i64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true}})"},
        AcceptCase{"text array form, empty", R"({"name":"a","type":"text","options":[]})",
                   R"({"name":"a","type":"text","options":{"stored":false,"fast":false}})"},
        AcceptCase{"indexing array form", R"({"name":"a","type":"text","options":[["freq",false]]})",
                   R"({"name":"a","type":"text","options":{"indexing":{"record":"freq","fieldnorms":false,)"
                   R"("tokenizer":"default"},"stored":false,"fast":false}})"},
        AcceptCase{"json object array form", R"({"name":"j","type":"json_object","options":[false,null,true]})",
                   R"({"name":"j","type":"json_object","options":{"stored":false,"indexing":null,"fast":true,)"
                   R"("expand_dots_enabled":false}})"},
        AcceptCase{"facet array form", R"({"name":"f","type":"facet","options":[true]})",
                   R"({"name":"f","type":"facet","options":{"stored":true}})"},
        AcceptCase{"multi-byte name and escapes", R"({"name":"caf\u00e9 \"q\"","type":"facet","options":{"stored":false}})",
                   "{\"name\":\"caf\xC3\xA9 \\\"q\\\"\",\"type\":\"facet\",\"options\":{\"stored\":false}}"}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return "case" + std::to_string(info.index); });

// Refused inputs: the schema member as given and the reader's description (without its position).
struct RefuseCase {
  // The whole schema text, used as it stands, so that a row can also give a top level that is no
  // array, such as {} or null.
  const char* input;
  // Compared exactly, so the wording itself is fixed here. The position is cut off first, which
  // keeps a row valid when its input is laid out differently.
  const char* description;

  // This table has no labels, so the input itself identifies the row in the output.
  friend void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.input; }
};

class SchemaJsonRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(SchemaJsonRefuses, WithTheReadersMessage) {
  const RefuseCase& c = GetParam();
  auto schema = read_schema(c.input);
  ASSERT_FALSE(schema.has_value()) << c.input;
  // Parts the message into its description and its position. Each refusal must carry a position,
  // even one for a repeated or invalid field name, where the JSON is well formed and the fault
  // lies in the schema's own rules. Here the position only has to be present; its numbers are
  // checked in a separate test below.
  const auto placed = plat::json::split_position(schema.error().message());
  EXPECT_TRUE(placed.position.has_value()) << schema.error().message();
  EXPECT_EQ(placed.description, c.description) << c.input;
}

// The fast key takes a boolean or an object with a with_tokenizer string, and what fits neither
// gets this one message. That holds for null, a bare string and an empty object, and also for an
// object whose with_tokenizer is a number or is given twice, so the message does not tell the
// exact cause.
constexpr const char* kFastMismatch = "data did not match any variant of untagged enum FastFieldTextOptions";

// Which keys may be left out depends on the type. With indexed and stored given, a u64 needs no
// more, bytes still need fast, and a date needs fieldnorms and refuses null for it. For an options
// array the message gives the number of elements found, and the expected number counts optional
// ones too: i64 accepts four, yet a u64 array of one is refused as length 1 against 5. The last
// three rows are well-formed entries refused for their names: one repeated, one empty and one
// beginning with a minus sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaJsonRefuses,
    ::testing::Values(
        RefuseCase{R"({})", "invalid type: map, expected struct Schema"},
        RefuseCase{R"(null)", "invalid type: null, expected struct Schema"},
        RefuseCase{R"([1])", "invalid type: integer `1`, expected struct FieldEntry"},
        RefuseCase{R"([["a","text",{}]])", "invalid type: sequence, expected struct FieldEntry"},
        RefuseCase{R"([{"name":"a","type":"text"}])", "missing field `options`"},
        RefuseCase{R"([{"name":"a","type":"ip_addr"}])", "missing field `options`"},
        RefuseCase{R"([{"type":"text","options":{}}])", "missing field `name`"},
        RefuseCase{R"([{"name":"a","options":{}}])", "missing field `type`"},
        RefuseCase{R"([{"name":1,"type":"text","options":{}}])", "invalid type: integer `1`, expected a string"},
        RefuseCase{R"([{"name":"a","name":"b","type":"text","options":{}}])", "duplicate field `name`"},
        RefuseCase{R"([{"name":"a","type":"string","options":{}}])",
                   "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, "
                   "`bytes`, `json_object`, `ip_addr`"},
        RefuseCase{R"([{"name":"a","type":5,"options":{}}])", "invalid type: integer `5`, expected string or map"},
        RefuseCase{R"([{"name":"a","type":{"text":5},"options":{}}])",
                   "invalid type: integer `5`, expected unit variant"},
        RefuseCase{R"([{"name":"a","type":{"text":null,"u64":null},"options":{}}])",
                   "invalid length 2, expected map with a single key"},
        RefuseCase{R"([{"name":"a","type":"text","options":5}])", "invalid type: integer `5`, expected struct TextOptions"},
        RefuseCase{R"([{"name":"a","type":"u64","options":null}])",
                   "invalid type: null, expected struct NumericOptionsDeser"},
        RefuseCase{R"([{"name":"a","type":"date","options":"x"}])",
                   "invalid type: string \"x\", expected struct DateOptions"},
        RefuseCase{R"([{"name":"a","type":"facet","options":true}])",
                   "invalid type: boolean `true`, expected struct FacetOptions"},
        RefuseCase{R"([{"name":"a","type":"bytes","options":1.5}])",
                   "invalid type: floating point `1.5`, expected struct BytesOptionsDeser"},
        RefuseCase{R"([{"name":"a","type":"json_object","options":0}])",
                   "invalid type: integer `0`, expected struct JsonObjectOptions"},
        RefuseCase{R"([{"name":"a","type":"ip_addr","options":null}])",
                   "invalid type: null, expected struct IpAddrOptions"},
        RefuseCase{R"([{"name":"a","type":"text","options":{"indexing":true}}])",
                   "invalid type: boolean `true`, expected struct TextFieldIndexing"},
        RefuseCase{R"([{"name":"a","type":"u64","options":{"indexed":true}}])", "missing field `stored`"},
        RefuseCase{R"([{"name":"a","type":"bytes","options":{"indexed":true,"stored":true}}])", "missing field `fast`"},
        RefuseCase{R"([{"name":"a","type":"date","options":{"indexed":true,"stored":true}}])",
                   "missing field `fieldnorms`"},
        RefuseCase{R"([{"name":"a","type":"ip_addr","options":{"fast":true,"stored":true,"fieldnorms":true}}])",
                   "missing field `indexed`"},
        RefuseCase{R"([{"name":"a","type":"facet","options":{}}])", "missing field `stored`"},
        RefuseCase{R"([{"name":"a","type":"json_object","options":{"stored":true}}])", "missing field `fast`"},
        RefuseCase{R"([{"name":"a","type":"facet","options":{"stored":true,"stored":false}}])",
                   "duplicate field `stored`"},
        RefuseCase{R"([{"name":"a","type":"u64","options":{"indexed":true,"stored":null}}])",
                   "invalid type: null, expected a boolean"},
        RefuseCase{R"([{"name":"a","type":"text","options":{"coerce":null}}])", "invalid type: null, expected a boolean"},
        RefuseCase{R"([{"name":"a","type":"date","options":{"indexed":true,"fieldnorms":null,"stored":true}}])",
                   "invalid type: null, expected a boolean"},
        RefuseCase{R"([{"name":"a","type":"text","options":{"indexing":{"tokenizer":7}}}])",
                   "invalid type: integer `7`, expected a string"},
        RefuseCase{R"([{"name":"a","type":"date","options":{"indexed":true,"fieldnorms":true,"stored":true,)"
                   R"("precision":"minutes"}}])",
                   "unknown variant `minutes`, expected one of `seconds`, `milliseconds`, `microseconds`, "
                   "`nanoseconds`"},
        RefuseCase{R"([{"name":"a","type":"text","options":{"indexing":{"record":"positions"}}}])",
                   "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
        RefuseCase{R"([{"name":"a","type":"text","options":{"fast":"raw"}}])", kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"text","options":{"fast":1}}])", kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"text","options":{"fast":null}}])", kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"text","options":{"fast":{}}}])", kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"text","options":{"fast":["raw"]}}])", kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"text","options":{"fast":{"with_tokenizer":1}}}])", kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"json_object","options":{"stored":true,)"
                   R"("fast":{"with_tokenizer":"a","with_tokenizer":"b"}}}])",
                   kFastMismatch},
        RefuseCase{R"([{"name":"a","type":"u64","options":[true]}])",
                   "invalid length 1, expected struct NumericOptionsDeser with 5 elements"},
        RefuseCase{R"([{"name":"a","type":"u64","options":[true,true,true,true,true,true]}])",
                   "invalid length 6, expected struct NumericOptionsDeser with 5 elements"},
        RefuseCase{R"([{"name":"a","type":"date","options":[true,true,true]}])",
                   "invalid length 3, expected struct DateOptions with 5 elements"},
        RefuseCase{R"([{"name":"a","type":"facet","options":[]}])",
                   "invalid length 0, expected struct FacetOptions with 1 element"},
        RefuseCase{R"([{"name":"a","type":"facet","options":[true,true]}])",
                   "invalid length 2, expected struct FacetOptions with 1 element"},
        RefuseCase{R"([{"name":"a","type":"bytes","options":[true,true,true]}])",
                   "invalid length 3, expected struct BytesOptionsDeser with 4 elements"},
        RefuseCase{R"([{"name":"a","type":"json_object","options":[true]}])",
                   "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
        RefuseCase{R"([{"name":"a","type":"json_object","options":[true,null]}])",
                   "invalid length 2, expected struct JsonObjectOptions with 4 elements"},
        RefuseCase{R"([{"name":"a","type":"ip_addr","options":[true,true,true]}])",
                   "invalid length 3, expected struct IpAddrOptions with 4 elements"},
        RefuseCase{R"([{"name":"a","type":"text","options":[null,false,false,false,false]}])",
                   "invalid length 5, expected struct TextOptions with 4 elements"},
        RefuseCase{R"([{"name":"a","type":"facet","options":{"stored":true}},)"
                   R"({"name":"a","type":"text","options":{}}])",
                   "Field already exists in schema a"},
        RefuseCase{R"([{"name":"","type":"text","options":{}}])",
                   "Invalid field name: \"\" (a field name must not be empty nor begin with \"-\")"},
        RefuseCase{R"([{"name":"-x","type":"text","options":{}}])",
                   "Invalid field name: \"-x\" (a field name must not be empty nor begin with \"-\")"}),
    [](const ::testing::TestParamInfo<RefuseCase>& info) { return "case" + std::to_string(info.index); });

TEST(SchemaJson, MessagesCarryThePositionOfTheFault) {
  auto schema = read_schema("[\n  {\"name\": \"a\", \"type\": \"facet\", \"options\": {}}\n]");
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().message(), "missing field `stored` at line 2 column 46");
}

TEST(SchemaJson, EmptyArrayIsAnEmptySchemaAndIdsFollowTheArray) {
  auto empty = read_schema("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_fields(), 0u);
  // An empty schema is valid, and the pretty writer keeps it as [] with no line break inside.
  EXPECT_EQ(plat::json::to_pretty(empty->to_json()), "[]");

  // z stands before a in the array, so ids given out in alphabetical order would come out the
  // other way round and fail the checks below.
  auto two = read_schema(R"([{"name":"z","type":"facet","options":{"stored":true}},
                             {"name":"a","type":"text","options":{}}])");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->get_field("z"), Field(0));
  EXPECT_EQ(two->get_field("a"), Field(1));
}

}  // namespace
}  // namespace quarrix
