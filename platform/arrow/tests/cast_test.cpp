/*
 * Compares widened columns and batches with hand-built expected ones, then checks that reading a C
 * schema does not use it up. A field goes through widened_type, which gives the target type or
 * null when nothing has to change, and that target goes to cast_array along with the field, whose
 * name ends up in error messages. widen_batch applies the same choice to whole batches. Failures
 * come back as values, so the tests assert success or failure before they look at the result or
 * its error.
 */
#include "platform/arrow/cast.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_data_import.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace plat::arrow {
namespace {

using testing::finished;

// Builds a column in which std::nullopt stands for a null row. The logical type is passed apart
// from T because several types share one storage type: Int64 and the timestamp units all use
// std::int64_t here.
template <typename T>
Array column(const DataTypePtr& type, const std::vector<std::optional<T>>& values) {
  NumericBuilder<T> b(type);
  for (const auto& v : values) b.append_optional(v);
  return finished(b);
}

// Field metadata that makes an Int8 column count as booleans. The same Int8 without it widens to
// Int64, so the choice depends on the field and not on the array's type.
const KeyValueMetadata kBool8 = {{"ARROW:extension:name", "arrow.bool8"}, {"ARROW:extension:metadata", ""}};

TEST(ArrowCast, WidensEachSupportedPairKeepingNullsAndSlices) {
  struct Case {
    Field field;
    Array input;
    DataTypePtr to;
    Array expected;
  };
  // 2^32 = 4294967296 needs more than 32 bits, yet as seconds it still fits after scaling:
  // 4294967296 * 1000000000 is about 4.29e18, below the Int64 limit of about 9.22e18.
  const std::int64_t big = std::int64_t{1} << 32;
  const Case cases[] = {
      {Field("a", int8()), column<std::int8_t>(int8(), {-128, std::nullopt, 127}), int64(),
       column<std::int64_t>(int64(), {-128, std::nullopt, 127})},
      {Field("a", int16()), column<std::int16_t>(int16(), {-32768, 5}), int64(), column<std::int64_t>(int64(), {-32768, 5})},
      {Field("a", int32()), column<std::int32_t>(int32(), {std::numeric_limits<std::int32_t>::min(), std::nullopt}),
       int64(), column<std::int64_t>(int64(), {std::numeric_limits<std::int32_t>::min(), std::nullopt})},
      {Field("a", uint8()), column<std::uint8_t>(uint8(), {255, 0}), uint64(), column<std::uint64_t>(uint64(), {255, 0})},
      {Field("a", uint16()), column<std::uint16_t>(uint16(), {65535}), uint64(), column<std::uint64_t>(uint64(), {65535})},
      {Field("a", uint32()), column<std::uint32_t>(uint32(), {4294967295u, std::nullopt}), uint64(),
       column<std::uint64_t>(uint64(), {4294967295u, std::nullopt})},
      {Field("a", float32()), column<float>(float32(), {1.5f, std::nullopt, -0.0f}), float64(),
       column<double>(float64(), {1.5, std::nullopt, -0.0})},
      {Field("a", timestamp(TimeUnit::Second, "Europe/Paris")),
       column<std::int64_t>(timestamp(TimeUnit::Second, "Europe/Paris"), {-1, std::nullopt, big}),
       timestamp(TimeUnit::Nanosecond, "Europe/Paris"),
       column<std::int64_t>(timestamp(TimeUnit::Nanosecond, "Europe/Paris"), {-1'000'000'000, std::nullopt, big * 1'000'000'000})},
      {Field("a", timestamp(TimeUnit::Millisecond)), column<std::int64_t>(timestamp(TimeUnit::Millisecond), {1}),
       timestamp(TimeUnit::Nanosecond), column<std::int64_t>(timestamp(TimeUnit::Nanosecond), {1'000'000})},
      {Field("a", timestamp(TimeUnit::Microsecond)), column<std::int64_t>(timestamp(TimeUnit::Microsecond), {-7}),
       timestamp(TimeUnit::Nanosecond), column<std::int64_t>(timestamp(TimeUnit::Nanosecond), {-7'000})},
  };
  for (const Case& c : cases) {
    // The cases share one loop body, so the trace adds the source type to a failure report.
    SCOPED_TRACE(c.field.type()->to_string());
    // Must stop the test on null, since the next line dereferences the returned type.
    ASSERT_TRUE(widened_type(c.field));
    EXPECT_TRUE(widened_type(c.field)->equals(*c.to));
    auto cast = cast_array(c.input, c.field, c.to);
    ASSERT_TRUE(cast) << cast.error().message();
    EXPECT_TRUE(cast->equals(c.expected)) << cast->to_string() << " vs " << c.expected.to_string();
  }

  // A slice whose offset is not a whole byte keeps its own nulls.
  std::vector<std::optional<std::int32_t>> values;
  // Rows 0, 3, 6 and so on up to 18 are null, a pattern that does not line up with 8-bit validity
  // bytes.
  for (int i = 0; i < 20; ++i) values.push_back(i % 3 == 0 ? std::nullopt : std::optional<std::int32_t>(i));
  // Takes rows 5 to 15, so validity starts at bit 5 of the first byte. The nulls at rows 6, 9, 12
  // and 15 must come out at 1, 4, 7 and 10; a cast that ignored the offset would put them
  // elsewhere.
  const Array sliced = column<std::int32_t>(int32(), values).slice(5, 11);
  auto cast = cast_array(sliced, Field("s", int32()), int64());
  ASSERT_TRUE(cast);
  // The end is 5 + 11 = 16, matching the slice. The range constructor converts each optional Int32
  // to an optional Int64 and keeps the empty ones empty.
  std::vector<std::optional<std::int64_t>> expected(values.begin() + 5, values.begin() + 16);
  EXPECT_TRUE(cast->equals(column<std::int64_t>(int64(), expected))) << cast->to_string();

  // Types that stay as they are.
  for (const auto& type : {int64(), uint64(), float64(), boolean(), utf8(), timestamp(TimeUnit::Nanosecond, "UTC")}) {
    EXPECT_EQ(widened_type(Field("x", type)), nullptr) << type->to_string();
  }
}

TEST(ArrowCast, Bool8BecomesBooleanAndLosesItsExtensionKeys) {
  const Field field("flag", int8(), true, kBool8);
  // Any nonzero value counts as true, hence -3 in the input and true in its place below, while a
  // null stays null.
  auto cast = cast_array(column<std::int8_t>(int8(), {0, 1, std::nullopt, -3}), field, widened_type(field));
  ASSERT_TRUE(cast);
  BooleanBuilder b;
  for (auto v : std::vector<std::optional<bool>>{false, true, std::nullopt, true}) b.append_optional(v);
  EXPECT_TRUE(cast->equals(finished(b))) << cast->to_string();
  // The name and nullability survive, but the tag must go: a Boolean column still marked as bool8
  // would describe an Int8 storage it no longer has.
  EXPECT_TRUE(widened_field(field).equals(Field("flag", boolean(), true, {})));
  // Without the tag an Int8 is a number.
  EXPECT_TRUE(widened_type(Field("n", int8()))->equals(*int64()));
}

TEST(ArrowCast, TimestampBeyondNanosecondsFailsNamingTheColumn) {
  const Field field("ts", timestamp(TimeUnit::Second));
  // 9223372037 * 1000000000 is just above the Int64 maximum 9223372036854775807, while 9223372036
  // seconds still fits. The valid 0 before it shows that one bad row fails the whole cast.
  auto cast = cast_array(column<std::int64_t>(field.type(), {0, 9223372037}), field, timestamp(TimeUnit::Nanosecond));
  ASSERT_FALSE(cast);
  EXPECT_EQ(cast.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(cast.error().message(),
            "timestamp 9223372037 s in column 'ts' is outside the nanosecond range (years 1677 to 2262)");
  // The largest second that still fits passes.
  EXPECT_TRUE(cast_array(column<std::int64_t>(field.type(), {9223372036, -9223372036}), field,
                         timestamp(TimeUnit::Nanosecond)));

  // A pair of types outside the supported casts gives an error value that names both types and the
  // column.
  auto refused = cast_array(column<std::int64_t>(int64(), {1}), Field("k", int64()), boolean());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot cast Int64 to Boolean (column 'k')");
}

TEST(ArrowCast, WidenBatchCastsOnlyWhatNeedsIt) {
  // One column widens because of its type, one stays as it is, and one changes only because of its
  // metadata tag.
  const auto schema = make_schema({Field("n", int16(), false), Field("s", utf8()), Field("b", int8(), true, kBool8)});
  BinaryLikeBuilder<std::int32_t> s(utf8());
  s.append("x");
  s.append("y");
  auto batch = RecordBatch::make(schema, {column<std::int16_t>(int16(), {1, 2}), finished(s),
                                          column<std::int8_t>(int8(), {1, std::nullopt})});
  ASSERT_TRUE(batch);
  auto widened = widen_batch(*batch);
  ASSERT_TRUE(widened) << widened.error().message();
  const Schema& out = *(*widened)->schema();
  EXPECT_TRUE(out.field(0).equals(Field("n", int64(), false)));
  EXPECT_TRUE(out.field(1).equals(Field("s", utf8())));
  EXPECT_TRUE(out.field(2).equals(Field("b", boolean())));
  // Row 1 held the Int16 value 2. Reading it as Int64 checks that the data was converted along
  // with the schema.
  EXPECT_EQ((*widened)->column(0).value<std::int64_t>(1), 2);
  EXPECT_EQ((*widened)->column(1).data(), (*batch)->column(1).data());  // shared, not copied

  const auto plain = make_schema({Field("s", utf8())});
  // The builder was already finished once above, so this takes what it holds afterwards, and the
  // row count of 0 is passed explicitly.
  auto unchanged = RecordBatch::make(plain, {finished(s)}, 0);
  ASSERT_TRUE(unchanged);
  // Compares the two batch pointers, not their contents: when no column needs a cast, the very
  // same batch must come back.
  EXPECT_EQ(*widen_batch(*unchanged), *unchanged);
}

TEST(ArrowCData, ReadSchemaLeavesTheCallersSchemaInPlace) {
  const auto schema = make_schema({Field("a", int32()), Field("ts", timestamp(TimeUnit::Microsecond, "UTC"))},
                                  {{"k", "v"}});
  ArrowSchema c{};
  export_schema(*schema, &c);
  // The second round would fail if the first read had released or moved out of the struct.
  for (int round = 0; round < 2; ++round) {
    auto read = read_schema(&c);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE((*read)->equals(*schema));
    // In the Arrow C data interface a null release callback marks a struct as already released, so
    // a non-null one shows that the caller still owns it.
    ASSERT_NE(c.release, nullptr);
  }
  // Ownership stayed with the test, so it has to release the exported schema itself, once, after
  // the last read.
  c.release(&c);
  EXPECT_FALSE(read_schema(nullptr));
}

}  // namespace
}  // namespace plat::arrow
