/*
 * Checks how a dotted path becomes the name of a fast column, using one sample schema. There are
 * three outcomes: a name, success with an empty optional when the path leads to no column, and an
 * error when the field exists but is not fast.
 */
#include "quarrix/src/schema/fast_column_name.hpp"

#include <gtest/gtest.h>

namespace quarrix {
namespace {

Schema sample_schema() {
  SchemaBuilder b;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  JsonObjectOptions expanding = json;
  expanding.expand_dots_enabled = true;
  NumericOptions fast_num;
  fast_num.fast = true;
  EXPECT_TRUE(b.add_field(FieldEntry::new_json("attributes", json).value()).has_value());
  EXPECT_TRUE(b.add_field(FieldEntry::new_json("attrs", expanding).value()).has_value());
  EXPECT_TRUE(b.add_field(FieldEntry::new_text("title", {}).value()).has_value());
  EXPECT_TRUE(b.add_field(FieldEntry::new_u64("count", fast_num).value()).has_value());
  // A facet resolves to a column although no fast option is set for it.
  EXPECT_TRUE(b.add_field(FieldEntry::new_facet("category", {}).value()).has_value());
  return std::move(b).build();
}

TEST(FastColumnName, ResolvesFieldsAndJsonPaths) {
  const Schema schema = sample_schema();
  // With dot expansion even an escaped dot splits: a\.b.c under attrs gives three segments, while
  // a\.b under attributes stays one. The literals are broken after \x01 because a hex escape would
  // swallow a following a, b or c as a further digit.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"attributes.color", "attributes\x01" "color"},
      {"attributes.a\\.b", "attributes\x01" "a.b"},
      {"attrs.a\\.b.c", "attrs\x01" "a\x01" "b\x01" "c"},
      {"attributes", "attributes"},
      {"count", "count"},
      {"category", "category"},
      {"count.x", std::nullopt},  // a path on a field that is not a JSON object field
      {"missing", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    auto got = resolve_fast_column_name(schema, path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, want) << path;
  }
  auto not_fast = resolve_fast_column_name(schema, "title");
  ASSERT_FALSE(not_fast.has_value());
  EXPECT_EQ(not_fast.error().kind(), QuarrixErrorKind::InvalidArgument);
  EXPECT_EQ(not_fast.error().message(), "Field \"title\" is not configured as fast field");
}

}  // namespace
}  // namespace quarrix
