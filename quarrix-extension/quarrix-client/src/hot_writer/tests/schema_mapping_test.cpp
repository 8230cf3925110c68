// The hot writer's configuration check, the index schema made from an Arrow schema, and the column plan.

#include <gtest/gtest.h>

#include "quarrix-extension/quarrix-client/src/hot_writer/arrow_schema_mapping.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/tests/duckdb_arrow.hpp"
#include "quarrix/src/schema/field_type_text.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;

// The tests compare exact text and values from three steps of the hot writer: the check of its
// limits, the mapping of Arrow columns to an index schema, and the plan pairing Arrow columns with
// index fields. Mapping results are rendered to strings first, so one comparison covers a field's
// kind and its options together. Input schemas come from queries on a database engine or from
// hand-built Arrow fields. The mapping and the plan meet in the empty-schema case; elsewhere the
// plan is checked against an index schema built directly, which can hold field kinds the mapping
// tests do not produce.
HotWriterConfig config(std::uint64_t arena, std::uint64_t docs, std::uint64_t secs) {
  HotWriterConfig c;
  c.arena_bytes = arena;
  c.commit_threshold_docs = docs;
  c.commit_threshold_secs = secs;
  return c;
}

// The accepted rows sit on the limits themselves, 15'000'000 and 8'000'000'000 for the arena, and
// the refused rows lie one past them. Zero is accepted for both commit thresholds, as is a
// default-constructed config. The check order is arena, then docs, then secs: with a valid arena
// of 50'000'000 and both thresholds too large, the docs message is reported.
TEST(HotWriterConfig, BoundsAreInclusiveAndTheFirstFailureWins) {
  const struct {
    HotWriterConfig config;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {config(15'000'000, 0, 0), nullptr},
      {config(8'000'000'000, 10'000'000'000, 604'800), nullptr},
      {HotWriterConfig{}, nullptr},
      {config(14'999'999, 1, 1), "arena_bytes (14999999) must be >= 15000000 (quarrix minimum)"},
      {config(8'000'000'001, 1, 1), "arena_bytes (8000000001) must be <= 8000000000 (8 GB max)"},
      {config(50'000'000, 10'000'000'001, 1), "commit_threshold_docs (10000000001) must be <= 10000000000"},
      {config(50'000'000, 1, 604'801), "commit_threshold_secs (604801) must be <= 604800 (1 week max)"},
      // Every limit broken: only the first is reported.
      {config(0, 10'000'000'001, 604'801), "arena_bytes (0) must be >= 15000000 (quarrix minimum)"},
      {config(50'000'000, 10'000'000'001, 604'801), "commit_threshold_docs (10000000001) must be <= 10000000000"},
  };
  for (const auto& c : cases) {
    const auto checked = validate_hot_writer_config(c.config);
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      // The fatal form leaves the test here, because the next two lines read error(), which needs
      // a failed result.
      ASSERT_FALSE(checked) << c.message;
      EXPECT_EQ(checked.error().kind(), QuarrixErrorKind::InvalidArgument);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

// A field that cannot be found gives "(missing)", so a lookup failure shows up as a plain string
// mismatch and the empty result is not dereferenced.
std::string rendered(const Schema& schema, const std::string& name) {
  const auto field = schema.get_field(name);
  return field ? field_type_text(schema.get_field_entry(*field)) : "(missing)";
}

// Integer, float and bool fields share this option text; the tests wrap it in the kind, as in
// "I64(" + kNumeric + ")".
const std::string kNumeric = "NumericOptions { indexed: true, fieldnorms: true, fast: true, stored: true, coerce: false }";
// The form of a text column not named as a text field: the whole value is one term, without
// frequencies or positions, and the fast column is on.
const std::string kRaw =
    "Str(TextOptions { indexing: Some(TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: "
    "TokenizerName(\"raw\") }), stored: true, fast: IsEnabled(true), coerce: false })";
// The form of a text column named in the text field list. It differs from kRaw in three places:
// positions are recorded, the tokenizer is "default", and the fast column is off.
const std::string kTokenized =
    "Str(TextOptions { indexing: Some(TextFieldIndexing { record: WithFreqsAndPositions, fieldnorms: true, tokenizer: "
    "TokenizerName(\"default\") }), stored: true, fast: IsEnabled(false), coerce: false })";
const std::string kJson =
    "JsonObject(JsonObjectOptions { stored: true, indexing: Some(TextFieldIndexing { record: WithFreqsAndPositions, "
    "fieldnorms: true, tokenizer: TokenizerName(\"default\") }), fast: IsEnabled(true), expand_dots_enabled: true })";
// Only the precision varies between timestamp units, so the remaining options are fixed here.
std::string date(const char* precision) {
  return std::string("Date(DateOptions { indexed: true, fieldnorms: true, fast: true, stored: true, precision: ") +
         precision + " })";
}

// Every column type the database engine exports, mapped one at a time: the field it becomes, or the
// refusal naming the type as imported.
TEST(ArrowSchemaMapping, DatabaseTypes) {
  // The enum has to be created on this same instance before the loop runs, since the "mood" row
  // casts to it by name.
  testing::DuckArrow duck;
  duck.execute("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  const struct {
    const char* sql_type;
    std::string result;  // the field's text, or the refusal's message
  } cases[] = {
      {"TINYINT", "I64(" + kNumeric + ")"},
      {"SMALLINT", "I64(" + kNumeric + ")"},
      {"INTEGER", "I64(" + kNumeric + ")"},
      {"BIGINT", "I64(" + kNumeric + ")"},
      {"UTINYINT", "U64(" + kNumeric + ")"},
      {"USMALLINT", "U64(" + kNumeric + ")"},
      {"UINTEGER", "U64(" + kNumeric + ")"},
      {"UBIGINT", "U64(" + kNumeric + ")"},
      {"FLOAT", "F64(" + kNumeric + ")"},
      {"DOUBLE", "F64(" + kNumeric + ")"},
      {"BOOLEAN", "Bool(" + kNumeric + ")"},
      // the precision of the column's unit: nothing of a value is cut
      {"TIMESTAMP", date("Microseconds")},
      {"TIMESTAMP_S", date("Seconds")},
      {"TIMESTAMP_MS", date("Milliseconds")},
      {"TIMESTAMP_NS", date("Nanoseconds")},
      {"TIMESTAMPTZ", date("Microseconds")},
      {"VARCHAR", kRaw},
      {"STRUCT(a INTEGER, b VARCHAR)", kJson},
      {"MAP(VARCHAR, INTEGER)", kJson},
      {"DATE", "unsupported Arrow type for quarrix hot writer: Date32 (field 'c')"},
      {"TIME", "unsupported Arrow type for quarrix hot writer: Time64(Microsecond) (field 'c')"},
      {"INTERVAL", "unsupported Arrow type for quarrix hot writer: Interval(MonthDayNano) (field 'c')"},
      {"DECIMAL(10,2)", "unsupported Arrow type for quarrix hot writer: Decimal128(10, 2) (field 'c')"},
      {"BLOB", "unsupported Arrow type for quarrix hot writer: Binary (field 'c')"},
      {"INTEGER[]", "unsupported Arrow type for quarrix hot writer: List(Int32) (field 'c')"},
      {"mood", "unsupported Arrow type for quarrix hot writer: Dictionary(UInt8, Utf8) (field 'c')"},
  };
  for (const auto& c : cases) {
    // Only the column's type matters, so a NULL cast to it is enough. The alias "c" is the field
    // name that the expected refusals quote.
    const auto result = duck.query(std::string("SELECT NULL::") + c.sql_type + " AS c", false);
    const auto schema = arrow_schema_to_index_schema(result.schema->fields(), {});
    // Both branches compare with the same string. A type that is mapped when a refusal was
    // expected, or the reverse, therefore fails as a text mismatch.
    if (schema) {
      EXPECT_EQ(rendered(*schema, "c"), c.result) << c.sql_type;
      EXPECT_EQ(schema->num_fields(), 1u);
    } else {
      EXPECT_EQ(schema.error().kind(), QuarrixErrorKind::InvalidArgument) << c.sql_type;
      EXPECT_EQ(schema.error().message(), c.result) << c.sql_type;
    }
  }
}

// Types the engine does not produce: half floats are not widened, a bool8-tagged byte is a bool, and a
// map made by our own builders is a JSON object like the engine's.
TEST(ArrowSchemaMapping, TaggedAndHandMadeTypes) {
  // "flag" is an int8 column like TINYINT, which maps to I64 above; the extension name in its
  // metadata is what turns it into Bool.
  const std::vector<arrow::Field> fields = {
      arrow::Field("flag", arrow::int8(), true, {{"ARROW:extension:name", "arrow.bool8"}}),
      arrow::Field("tags", arrow::map(arrow::utf8(), arrow::int64())),
      arrow::Field("big", arrow::large_utf8()),
  };
  // Naming "big" as a text field shows that large_utf8 follows the same tokenized rule as ordinary
  // strings.
  const auto schema = arrow_schema_to_index_schema(fields, {"big"});
  ASSERT_TRUE(schema) << schema.error().text();
  EXPECT_EQ(rendered(*schema, "flag"), "Bool(" + kNumeric + ")");
  EXPECT_EQ(rendered(*schema, "tags"), kJson);
  EXPECT_EQ(rendered(*schema, "big"), kTokenized);

  const auto half = arrow_schema_to_index_schema(
      std::vector<arrow::Field>{arrow::Field("x", arrow::unreadable(arrow::TypeId::Float16, "", {}, "e"))}, {});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "unsupported Arrow type for quarrix hot writer: Float16 (field 'x')");
}

// Each listed name tests one matching rule: "body" matches exactly, "title" does not match the
// column "Title", and "bod" does not match as a prefix of "body". "n" is an integer column, so
// listing it leaves it I64. "absent" matches no column and is ignored without an error.
TEST(ArrowSchemaMapping, TextFieldsMatchWholeNamesWithCase) {
  testing::DuckArrow duck;
  const auto result = duck.query("SELECT 'a' AS body, 'b' AS Title, 'c' AS id, 1 AS n", false);
  const auto schema =
      arrow_schema_to_index_schema(result.schema->fields(), {"body", "title", "bod", "n", "absent"});
  ASSERT_TRUE(schema);
  EXPECT_EQ(rendered(*schema, "body"), kTokenized);
  EXPECT_EQ(rendered(*schema, "Title"), kRaw);
  EXPECT_EQ(rendered(*schema, "id"), kRaw);
  EXPECT_EQ(rendered(*schema, "n"), "I64(" + kNumeric + ")");
  // Field ids follow the column order.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(schema->get_field_entry(Field(i)).name(), result.schema->field(i).name());

  // No columns is a valid input: the mapping gives a schema without fields, even with a text field
  // named, and the plan for it is empty and successful.
  const auto empty = arrow_schema_to_index_schema({}, {"body"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_fields(), 0u);
  const auto plan = check_columnar_write_fields({}, *empty);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
}

// Bad names come from user columns: they fail as an internal fault, thrown for the entry point's guard.
TEST(ArrowSchemaMapping, InvalidAndRepeatedNames) {
  // The repeated name in the last row is not adjacent to its first use, so comparing neighbours
  // would not be enough to find it.
  const struct {
    std::vector<std::string> names;
    const char* message;
  } cases[] = {
      {{"ok", "-minus"}, "assertion failed: is_valid_field_name(&field_name)"},
      {{""}, "assertion failed: is_valid_field_name(&field_name)"},
      {{"a", "b", "a"}, "Field already exists in schema a"},
  };
  for (const auto& c : cases) {
    std::vector<arrow::Field> fields;
    for (const auto& name : c.names) fields.emplace_back(name, arrow::utf8());
    try {
      (void)arrow_schema_to_index_schema(fields, {});
      // Reached when the call returns at all, so an ordinary error result counts as a failure here
      // just as a success does.
      ADD_FAILURE() << "no fault for " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Other characters are kept as they are.
  const auto kept = arrow_schema_to_index_schema(std::vector<arrow::Field>{arrow::Field(" a-b.c ", arrow::utf8())}, {});
  // The hyphen is refused only at the start, as in "-minus"; inside a name it is kept, as are dots
  // and the surrounding spaces, and lookup needs the identical string.
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->get_field(" a-b.c "));
}

// The plan follows the Arrow columns against an index schema with more fields, its kinds from the
// index fields; facet, bytes and IP-address fields cannot be written from columns.
TEST(ColumnPlan, KindsComeFromTheIndexFields) {
  SchemaBuilder builder;
  TextOptions raw;
  // The two indexed text fields differ in record option and tokenizer. "en_stem" is used so that
  // tokenized text is recognised with a tokenizer other than "default".
  raw.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  TextOptions tokenized;
  tokenized.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "en_stem"};
  // Text that is stored but has no indexing is still planned as StringIndexed, the same kind as
  // the "raw" field.
  TextOptions stored_only;
  stored_only.stored = true;
  // The order of these calls sets the field ids, from "when" as 0 to "json" as 8 and "unused" as
  // 12. The expected plan below depends on them, so a new field belongs at the end.
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_date("when", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_u64("u", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_i64("i", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_f64("f", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_bool("b", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_text("raw", raw)));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_text("stored", stored_only)));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_text("text", tokenized)));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_json("json", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_facet("facet", FacetOptions{true})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_bytes("bytes", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_ip_addr("ip", {})));
  ASSERT_TRUE(builder.add_field(*FieldEntry::new_u64("unused", {})));
  // build() is called on the moved builder, so no field can be added after this point.
  const Schema schema = std::move(builder).build();

  // Arrow columns in another order than the index fields; the Arrow types play no part.
  std::vector<arrow::Field> fields;
  for (const char* name : {"json", "text", "stored", "raw", "b", "f", "i", "u", "when"}) {
    fields.emplace_back(name, arrow::utf8());
  }
  const auto plan = check_columnar_write_fields(fields, schema);
  ASSERT_TRUE(plan) << plan.error().text();
  // An entry holds the Arrow column's position, the index field's id and the kind. "stored" is
  // column 2 and the seventh field added, giving {2, 6, StringIndexed}. "unused" has no column and
  // so gets no entry.
  const std::vector<ColumnPlanEntry> expected = {
      {0, 8, ColumnKind::JSON},          {1, 7, ColumnKind::TextTokenized}, {2, 6, ColumnKind::StringIndexed},
      {3, 5, ColumnKind::StringIndexed}, {4, 4, ColumnKind::Bool},          {5, 3, ColumnKind::F64},
      {6, 2, ColumnKind::I64},           {7, 1, ColumnKind::U64},           {8, 0, ColumnKind::DateNanos},
  };
  EXPECT_EQ(*plan, expected);

  // The first three names exist in the schema and are refused for their kind, with their options
  // in the message; "nope" fails earlier, at the lookup by name.
  const struct {
    const char* name;
    std::string message;
  } refusals[] = {
      {"facet", "unsupported quarrix field type for columnar write: Facet(FacetOptions { stored: true }) (field 'facet')"},
      {"bytes",
       "unsupported quarrix field type for columnar write: Bytes(BytesOptions { indexed: false, fieldnorms: false, fast: "
       "false, stored: false }) (field 'bytes')"},
      {"ip",
       "unsupported quarrix field type for columnar write: IpAddr(IpAddrOptions { fast: false, stored: false, indexed: "
       "false, fieldnorms: false }) (field 'ip')"},
      {"nope", "field 'nope' not in quarrix schema"},
  };
  for (const auto& r : refusals) {
    // The valid "u" column comes first, so the refusal shows that one bad column fails the whole
    // plan instead of yielding a partial one.
    const std::vector<arrow::Field> one = {arrow::Field("u", arrow::uint64()), arrow::Field(r.name, arrow::utf8())};
    const auto refused = check_columnar_write_fields(one, schema);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

}  // namespace
}  // namespace quarrix::client
