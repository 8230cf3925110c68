/*
 * Checks the writer by comparing bytes: each positive case fills a second ColumnarWriter by hand
 * with the expected values and requires both to serialize alike. The writer creates its typed
 * columns up front, so the expected side calls register_schema_columns before recording. Documents
 * address fields by their number in test_schema, and document ids follow from the documents
 * accepted so far. Other cases check the error of a refused document or schema and that the
 * document count stays put.
 */
#include "quarrix/src/fastfield/fast_fields_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrix/columnar/byte_sink.hpp"

namespace quarrix {
namespace {

using columnar::ColumnarWriter;
using columnar::NumericalValue;
using B = std::vector<std::uint8_t>;

// 0 u64 fast, 1 date fast (ms), 2 text fast with "default" tokenizer, 3 text fast untokenized,
// 4 u64 not fast, 5 JSON "a.b" fast with dot expansion, 6 facet.
Schema test_schema() {
  // The order of the add_field calls sets the field numbers used in the tests, so a new field
  // belongs at the end.
  SchemaBuilder b;
  NumericOptions fast;
  fast.fast = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", fast)));
  DateOptions date;
  date.fast = true;
  date.precision = DatePrecision::Milliseconds;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_date("d", date)));
  TextOptions tokenized;
  tokenized.fast = FastFieldTextOptions::with_tokenizer("default");
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tok", tokenized)));
  TextOptions whole;
  whole.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("raw", whole)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("slow", NumericOptions{})));
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.expand_dots_enabled = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("a.b", json)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_facet("f", FacetOptions{})));
  return std::move(b).build();
}

// Equal bytes stand for equal columns, types and values, which spares the tests from reading
// columns back. Both sides must be given the same row count.
B serialized(ColumnarWriter& w, std::uint32_t rows) {
  B out;
  columnar::VecSink sink(out);
  EXPECT_TRUE(w.serialize(rows, sink));
  return out;
}

// The columns the writer creates for the schema's typed fast fields before any value arrives.
void register_schema_columns(ColumnarWriter& w) {
  using columnar::ColumnType;
  // "slow" is missing because it is not fast, and "a.b" because a JSON field gets its columns only
  // from the paths that occur. The facet field is listed although its options ask for nothing.
  w.register_column("n", ColumnType::U64, false);
  w.register_column("d", ColumnType::DateTime, false);
  w.register_column("tok", ColumnType::Str, false);
  w.register_column("raw", ColumnType::Str, false);
  w.register_column("f", ColumnType::Str, true);
}

OwnedValue u(std::uint64_t v) { return OwnedValue(v); }
OwnedValue s(const char* v) { return OwnedValue(std::string(v)); }

TEST(FastFieldsWriter, DocumentValuesAsColumnValues) {
  auto writer = FastFieldsWriter::create(test_schema(), TokenizerManager::with_default_tokenizers());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_document({}));  // nothing recorded, still a document
  // Field 4 is not fast, so its value must leave no trace. The array in field 0 and the repeated
  // entries of fields 1 and 2 each give several values to one document. The dates are cut toward
  // zero to whole milliseconds: 1999 and -1999 both become 0, and 5'001'999'999 becomes
  // 5'001'000'000.
  ASSERT_TRUE(writer->add_document({{4, u(1)}, {0, OwnedValue(OwnedArray{u(7), u(3)})}, {1, OwnedValue(DateTime{1999})},
                                    {1, OwnedValue(DateTime{-1999})}, {1, OwnedValue(DateTime{5'001'999'999})},
                                    {2, s("Hello World")}, {2, s("again")}, {3, s("Hello World")},
                                    {6, OwnedValue(Facet::from_encoded(std::string("a\0b", 3)))}}));
  const std::string root = "a.b";  // the field's own dots are kept
  const std::string sep = "\x01";
  // Two such objects sit in "arr". Array elements add nothing to the path, so both booleans land
  // in the same column, in array order.
  OwnedObject nested{{"k", OwnedValue(true)}};
  ASSERT_TRUE(writer->add_document(
      {{5, OwnedValue(OwnedObject{{"x.y", u(1)},
                                  {"arr", OwnedValue(OwnedArray{OwnedValue(nested), OwnedValue(OwnedObject{{"k", OwnedValue(false)}})})},
                                  {"s", s("Some Text")},
                                  {"neg", OwnedValue(std::int64_t{-4})},
                                  {"t", OwnedValue(DateTime{1999})}})},
       {5, s("top")}}));
  // The empty document took id 0, which is why the expected values below belong to documents 1 and
  // 2.
  EXPECT_EQ(writer->num_docs(), 3u);

  ColumnarWriter expected;
  register_schema_columns(expected);
  ASSERT_TRUE(expected.record_numerical(1, "n", NumericalValue::u64(7)));
  ASSERT_TRUE(expected.record_numerical(1, "n", NumericalValue::u64(3)));
  ASSERT_TRUE(expected.record_datetime(1, "d", 0));
  ASSERT_TRUE(expected.record_datetime(1, "d", 0));
  ASSERT_TRUE(expected.record_datetime(1, "d", 5'001'000'000));
  // The tokenizer splits and lowercases, and the tokens of both texts follow each other in one
  // column. The untokenized field below keeps "Hello World" whole.
  for (const char* t : {"hello", "world", "again"}) ASSERT_TRUE(expected.record_str(1, "tok", t));
  ASSERT_TRUE(expected.record_str(1, "raw", "Hello World"));
  ASSERT_TRUE(expected.record_str(1, "f", std::string("a\0b", 3)));
  // Dot expansion splits the key "x.y" into two path steps, but leaves the field name in root
  // alone.
  ASSERT_TRUE(expected.record_numerical(2, root + sep + "x" + sep + "y", NumericalValue::u64(1)));
  ASSERT_TRUE(expected.record_bool(2, root + sep + "arr" + sep + "k", true));
  ASSERT_TRUE(expected.record_bool(2, root + sep + "arr" + sep + "k", false));
  ASSERT_TRUE(expected.record_str(2, root + sep + "s", "Some Text"));
  ASSERT_TRUE(expected.record_numerical(2, root + sep + "neg", NumericalValue::i64(-4)));
  ASSERT_TRUE(expected.record_datetime(2, root + sep + "t", 1999));  // JSON dates are not truncated
  // A value of a JSON field that is not an object has no key, so its column is the bare field
  // name.
  ASSERT_TRUE(expected.record_str(2, root, "top"));
  EXPECT_EQ(serialized(writer->columnar(), 3), serialized(expected, 3));
}

TEST(FastFieldsWriter, JsonDepthLimitAndUnsupportedLeaves) {
  auto writer = FastFieldsWriter::create(test_schema(), TokenizerManager::with_default_tokenizers());
  ASSERT_TRUE(writer);
  // Level 1 is the field's own object; each nested object adds one.
  auto nest = [](int levels) {
    // The leaf holds its own number of levels, so the value that survives tells which document
    // entry it came from.
    OwnedValue v = u(static_cast<std::uint64_t>(levels));
    for (int i = 0; i < levels; ++i) v = OwnedValue(OwnedObject{{"k", v}});
    return v;
  };
  // Starting from record_json_object with depth 20, a leaf under twenty objects is reached with
  // depth 1 and recorded, and one under twenty-one with depth 0 and dropped. The drop is silent:
  // the document is still accepted.
  ASSERT_TRUE(writer->add_document({{5, nest(20)}, {5, nest(21)}}));
  ColumnarWriter expected;
  register_schema_columns(expected);
  std::string column = "a.b";
  // The literal works because k is not a hexadecimal digit. A key starting with a to f or a digit
  // would be read as part of the escape and need a separate literal.
  for (int i = 0; i < 20; ++i) column += "\x01k";
  ASSERT_TRUE(expected.record_numerical(0, column, NumericalValue::u64(20)));
  EXPECT_EQ(serialized(writer->columnar(), 1), serialized(expected, 1));

  for (const auto& [value, message] : std::vector<std::pair<OwnedValue, std::string>>{
           {OwnedValue(Bytes{{1}}), "Bytes support in dynamic fields is not yet implemented"},
           {OwnedValue(IpAddr{}), "IP address support in dynamic fields is not yet implemented"},
           {OwnedValue(Facet::from_encoded("x")), "Facet support in dynamic fields is not yet implemented"}}) {
    auto refused = writer->add_document({{5, OwnedValue(OwnedObject{{"k", value}})}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }
  // Only the first document counts; the three refused ones have not moved the document id.
  EXPECT_EQ(writer->num_docs(), 1u);
}

// The tokenizer is looked up when the writer is created, so the error appears before any document
// is added.
TEST(FastFieldsWriter, UnknownFastTokenizerIsRefused) {
  SchemaBuilder b;
  TextOptions text;
  text.fast = FastFieldTextOptions::with_tokenizer("nope");
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("t", text)));
  auto refused = FastFieldsWriter::create(std::move(b).build(), TokenizerManager::with_default_tokenizers());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().message(), "Tokenizer \"nope\" not found");
}

// A fast number field keeps one number type: a number of another kind refuses the document instead of
// changing the column's type, and the column exists even when nothing was recorded in it.
TEST(FastFieldsWriter, NumberFieldsKeepTheirType) {
  auto writer = FastFieldsWriter::create(test_schema(), TokenizerManager::with_default_tokenizers());
  ASSERT_TRUE(writer);
  // The kind of the number decides, not its size: the signed 5 would fit a u64 and is refused all
  // the same.
  for (const OwnedValue& value : {OwnedValue(std::int64_t{5}), OwnedValue(2.5)}) {
    auto refused = writer->add_document({{0, value}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::SchemaError);
    EXPECT_EQ(refused.error().message(), "Expected a U64 for field \"n\"");
  }
  ASSERT_TRUE(writer->add_document({{4, OwnedValue(std::int64_t{-3})}}));  // not fast: not checked
  EXPECT_EQ(writer->num_docs(), 1u);
  // Nothing is recorded on the expected side, so the match shows that the refused numbers left
  // nothing behind and that "n" exists as an empty U64 column.
  ColumnarWriter expected;
  register_schema_columns(expected);
  EXPECT_EQ(serialized(writer->columnar(), 1), serialized(expected, 1));
}

}  // namespace
}  // namespace quarrix
