/*
 * Checks the array builders, array slicing and equality, and the checks of RecordBatch::make. Most
 * tests append values, turn the builder into an array through the finished helper and compare
 * values, null counts or printed text. Where a refusal is expected, finish or make is called
 * directly so that its error can be examined.
 */
#include <gtest/gtest.h>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace plat::arrow {
namespace {

using testing::finished;

TEST(ArrowBuilders, NumbersWithNulls) {
  Int64Builder builder;
  builder.reserve(4);
  builder.append(7);
  builder.append_null();
  // The value 0 must stay apart from a missing value: this row is valid, while nullopt on the next
  // line becomes a null.
  builder.append_optional(0);
  builder.append_optional(std::nullopt);
  auto array = finished(builder);
  ASSERT_EQ(array.length(), 4);
  EXPECT_EQ(array.null_count(), 2);
  EXPECT_EQ(array.value<std::int64_t>(0), 7);
  EXPECT_TRUE(array.is_null(1));
  EXPECT_TRUE(array.is_valid(2));
  EXPECT_EQ(array.value<std::int64_t>(2), 0);
  EXPECT_TRUE(array.is_null(3));
  EXPECT_EQ(array.to_string(), "[7, null, 0, null]");

  // The builder starts over after finish; without nulls there is no bitmap.
  builder.append(1);
  // Only the 1 appended after the first finish may show up, so the length is 1 and not 5.
  auto second = finished(builder);
  EXPECT_EQ(second.length(), 1);
  EXPECT_EQ(second.data()->buffers[0], nullptr);
}

// Both an empty string and a null add no bytes of text, so only the validity information tells
// them apart. Of the four rows just row 1 is null.
TEST(ArrowBuilders, TextKeepsEmptyApartFromNull) {
  StringBuilder builder;
  builder.append("");
  builder.append_null();
  builder.append("Grüße 漢字");
  // The optional holds an empty string, so it counts as a value.
  builder.append_optional(std::string());
  auto array = finished(builder);
  EXPECT_EQ(array.null_count(), 1);
  EXPECT_TRUE(array.is_valid(0));
  EXPECT_EQ(array.string_value(0), "");
  EXPECT_TRUE(array.is_null(1));
  EXPECT_EQ(array.string_value(2), "Grüße 漢字");
  EXPECT_TRUE(array.is_valid(3));
}

TEST(ArrowBuilders, RefusesInvalidUtf8ButBinaryTakesAnyBytes) {
  StringBuilder text;
  text.append("ok");
  text.append("\xff\xfe");
  // The bad bytes are reported by finish, not at the append, and the message names the row: index
  // 1, after the valid "ok".
  auto refused = text.finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Utf8 value at index 1 is not valid UTF-8");

  BinaryBuilder bytes;
  bytes.append("\xff\xfe");
  EXPECT_EQ(finished(bytes).string_value(0), "\xff\xfe");
}

// Nineteen rows fill two bytes of a bitmap and three bits of a third. Rows 4, 9 and 14 are null,
// and the others are true where the row number divides by 3.
TEST(ArrowBuilders, BooleansAcrossByteBoundaries) {
  BooleanBuilder builder;
  for (int i = 0; i < 19; ++i) {
    if (i % 5 == 4) {
      builder.append_null();
    } else {
      builder.append(i % 3 == 0);
    }
  }
  auto array = finished(builder);
  EXPECT_EQ(array.null_count(), 3);
  for (int i = 0; i < 19; ++i) {
    if (i % 5 == 4) {
      EXPECT_TRUE(array.is_null(i)) << i;
    } else {
      EXPECT_EQ(array.bool_value(i), i % 3 == 0) << i;
    }
  }
  // Covers rows 9 to 18, starting one bit into the second byte, so a slice that ignored the bit
  // offset would read wrong values. Its nulls are rows 9 and 14, which become 0 and 5.
  auto tail = array.slice(9, 10);
  EXPECT_EQ(tail.null_count(), 2);
  EXPECT_TRUE(tail.is_null(0));
  EXPECT_EQ(tail.bool_value(3), true);   // row 12
  EXPECT_EQ(tail.bool_value(4), false);  // row 13
  EXPECT_TRUE(tail.is_null(5));
}

TEST(ArrowBuilders, NestedTypes) {
  auto batches = testing::sample_batches();
  const auto& batch = *batches[0];
  const auto& st = batch.column(10);
  EXPECT_EQ(st.to_string(), "[{a: 1, b: \"x\"}, null, {a: null, b: \"\"}, {a: -7, b: null}]");
  // A struct's child is indexed by the struct's own row, so row 3 holds the -7 printed last above.
  EXPECT_EQ(st.field(0).value<std::int32_t>(3), -7);
  EXPECT_EQ(batch.column(11).to_string(), "[[1, 2], null, [], [null, 5]]");
  EXPECT_EQ(batch.column(12).to_string(),
            "[[{key: \"k\", value: 1}, {key: \"z\", value: null}], null, [], [{key: \"only\", value: -3}]]");
  // A map row is a range in the child array of entries, so its key is looked up at begin and not
  // at row 3.
  auto [begin, end] = batch.column(12).list_range(3);
  EXPECT_EQ(end - begin, 1);
  EXPECT_EQ(batch.column(12).values().field(0).string_value(begin), "only");
}

TEST(ArrowBuilders, MapRefusesNullKeysAndUnevenEntries) {
  // The key and the item both get one null, so the child lengths agree and only the null key can
  // be the reason for the refusal.
  MapBuilder null_key(map(utf8(), int32()), std::make_unique<StringBuilder>(), std::make_unique<Int32Builder>());
  null_key.append();
  null_key.key_builder().append_null();
  null_key.item_builder().append_null();
  EXPECT_FALSE(null_key.finish());

  MapBuilder uneven(map(utf8(), int32()), std::make_unique<StringBuilder>(), std::make_unique<Int32Builder>());
  uneven.append();
  // The accessor's type has no append for text, hence the cast. One key without an item leaves the
  // children with lengths 1 and 0.
  static_cast<StringBuilder&>(uneven.key_builder()).append("k");
  EXPECT_FALSE(uneven.finish());
}

TEST(ArrowArrays, EqualityAndSlices) {
  Int32Builder a, b;
  for (int i = 0; i < 10; ++i) {
    a.append(i);
    b.append(i);
  }
  auto left = finished(a);
  auto right = finished(b);
  EXPECT_TRUE(left.equals(right));
  EXPECT_TRUE(left.slice(3, 4).equals(right.slice(3, 4)));
  // Same length but different values: 3 to 6 against 4 to 7.
  EXPECT_FALSE(left.slice(3, 4).equals(right.slice(4, 4)));
  EXPECT_EQ(left.slice(3, 4).to_string(), "[3, 4, 5, 6]");
  // Row 8 plus 3 rows would end at 11, past the 10 rows there are.
  EXPECT_THROW(left.slice(8, 3), std::out_of_range);
}

// One set of columns and the exact message expected from make.
struct BatchCase {
  const char* name;
  std::vector<Array> columns;
  std::string error;  // empty: the batch is accepted
};

TEST(ArrowRecordBatch, ChecksColumnsAgainstTheSchema) {
  auto schema = make_schema({Field("id", int32(), false), Field("name", utf8())});
  auto ints = [](std::vector<std::optional<std::int32_t>> values) {
    Int32Builder builder;
    for (auto v : values) builder.append_optional(v);
    return finished(builder);
  };
  auto texts = [](std::vector<std::optional<std::string>> values) {
    StringBuilder builder;
    for (const auto& v : values) builder.append_optional(v);
    return finished(builder);
  };
  // Each refused case breaks one rule and keeps those checked before it. With uneven lengths the
  // first column sets the row count to 2, so it is the second column, with 1 row, that gets the
  // blame.
  const std::vector<BatchCase> cases{
      {"valid", {ints({1, 2}), texts({"a", std::nullopt})}, ""},
      {"zero rows", {ints({}), texts({})}, ""},
      {"too few columns", {ints({1})}, "record batch has 1 columns but its schema has 2 fields"},
      {"wrong type",
       {ints({1}), ints({2})},
       "record batch column 'name' has type Int32 but its field has type Utf8"},
      {"uneven lengths", {ints({1, 2}), texts({"a"})}, "record batch column 'name' has 1 rows where the batch has 2"},
      {"null in a non-nullable field",
       {ints({1, std::nullopt}), texts({"a", "b"})},
       "record batch column 'id' is not nullable but holds 1 nulls"},
  };
  for (const auto& c : cases) {
    auto batch = RecordBatch::make(schema, c.columns);
    if (c.error.empty()) {
      EXPECT_TRUE(batch) << c.name << ": " << batch.error().message();
    } else {
      ASSERT_FALSE(batch) << c.name;
      EXPECT_EQ(batch.error().message(), c.error) << c.name;
      EXPECT_EQ(batch.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// Without rows the batch must still have one empty column per field.
TEST(ArrowRecordBatch, ZeroRowsKeepsEveryColumn) {
  auto schema = testing::sample_schema();
  auto batch = testing::sample_batch(schema, {});
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_EQ(batch->num_columns(), schema->num_fields());
}

}  // namespace
}  // namespace plat::arrow
