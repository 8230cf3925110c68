/*
 * Checks how types and schemas print and when two of them count as equal, without building arrays
 * or streams. The values come from factory functions that return pointers, so the comparisons
 * dereference them to look at content and not at addresses.
 */
#include <gtest/gtest.h>

#include "platform/arrow/schema.hpp"

namespace plat::arrow {
namespace {

TEST(ArrowTypes, PrintedNames) {
  // Only departures from the defaults are marked: a nullable child has no suffix while the other
  // prints "not null", and "sorted" appears only when the flag is set. A timestamp names its zone
  // in either case, as None or Some.
  const std::vector<std::pair<DataTypePtr, std::string>> cases{
      {null(), "Null"},
      {boolean(), "Boolean"},
      {int8(), "Int8"},
      {int16(), "Int16"},
      {int32(), "Int32"},
      {int64(), "Int64"},
      {uint8(), "UInt8"},
      {uint64(), "UInt64"},
      {float32(), "Float32"},
      {float64(), "Float64"},
      {utf8(), "Utf8"},
      {large_utf8(), "LargeUtf8"},
      {binary(), "Binary"},
      {timestamp(TimeUnit::Microsecond), "Timestamp(Microsecond, None)"},
      {timestamp(TimeUnit::Nanosecond, "UTC"), "Timestamp(Nanosecond, Some(\"UTC\"))"},
      {struct_({Field("a", int32()), Field("b", utf8(), false)}), "Struct(a: Int32, b: Utf8 not null)"},
      {list(int64()), "List(Int64)"},
      {map(utf8(), float64()), "Map(Utf8, Float64)"},
      {map(utf8(), float64(), true), "Map(Utf8, Float64, sorted)"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(type->to_string(), name);
}

// Each unequal pair differs in a single respect, such as unit, zone, signedness, child name or key
// order, so a failing line points to the parameter that was ignored.
TEST(ArrowTypes, EqualityLooksAtParameters) {
  EXPECT_EQ(*timestamp(TimeUnit::Microsecond), *timestamp(TimeUnit::Microsecond));
  EXPECT_NE(*timestamp(TimeUnit::Microsecond), *timestamp(TimeUnit::Millisecond));
  EXPECT_NE(*timestamp(TimeUnit::Microsecond), *timestamp(TimeUnit::Microsecond, "UTC"));
  EXPECT_NE(*int32(), *int64());
  EXPECT_NE(*int32(), *uint32());
  EXPECT_NE(*struct_({Field("a", int32())}), *struct_({Field("a", int32(), false)}));
  EXPECT_NE(*struct_({Field("a", int32())}), *struct_({Field("b", int32())}));
  EXPECT_NE(*list(int32()), *list(int64()));
  EXPECT_NE(*map(utf8(), int32()), *map(utf8(), int32(), true));
}

TEST(ArrowSchema, FieldsAndMetadata) {
  auto a = make_schema({Field("x", int32(), true, {{"k", "v"}}), Field("y", utf8(), false)}, {{"s", "1"}});
  auto b = make_schema({Field("x", int32(), true, {{"k", "v"}}), Field("y", utf8(), false)}, {{"s", "1"}});
  // Departs from a only in the metadata value of field x, so switching the metadata check off must
  // make the two equal.
  auto other_field_metadata = make_schema({Field("x", int32(), true, {{"k", "w"}}), Field("y", utf8(), false)},
                                          {{"s", "1"}});
  auto other_schema_metadata = make_schema({Field("x", int32(), true, {{"k", "v"}}), Field("y", utf8(), false)});
  EXPECT_NE(a, b);  // separate values ...
  EXPECT_EQ(*a, *b);  // ... that are equal
  EXPECT_FALSE(a->equals(*other_field_metadata));
  EXPECT_TRUE(a->equals(*other_field_metadata, /*check_metadata=*/false));
  EXPECT_FALSE(a->equals(*other_schema_metadata));
  EXPECT_EQ(a->field_index("y"), 1u);
  // An unknown name gives an empty optional, not an exception.
  EXPECT_EQ(a->field_index("z"), std::nullopt);
  // Metadata is left out of the printed form, though a has it on both the schema and field x.
  EXPECT_EQ(a->to_string(), "x: Int32\ny: Utf8 not null");
}

}  // namespace
}  // namespace plat::arrow
