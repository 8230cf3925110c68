/*
 * Checks how an index schema and a projection become Arrow columns, and how the score column is
 * taken out again. Schemas are compared as rendered text, so one string covers column names,
 * types, nullability and order, and errors go through the same comparison.
 */
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"

#include <gtest/gtest.h>

#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"

namespace quarrix::client {
namespace {

using Names = std::optional<std::vector<std::string>>;

// Errors come back as text with an "error: " prefix, which lets a table row expect a failure just
// as it expects columns.
std::string render(const Result<plat::arrow::SchemaPtr>& schema) {
  if (!schema) return "error: " + schema.error().message();
  std::string out;
  for (const auto& f : (*schema)->fields()) out += (out.empty() ? "" : ", ") + f.to_string();
  return out;
}

TEST(SchemaToArrow, ColumnsFollowTheProjectionAndTheScoreFlag) {
  const Schema schema = testing::result_schema();
  const std::string all =
      "title: Utf8, body: Utf8, id: Utf8, size: UInt64, delta: Int64, ratio: Float64, flag: Boolean, "
      "when: Timestamp(Nanosecond, None), blob: Binary, meta: Utf8, note: UInt64";
  struct Case {
    Names projection;
    bool with_score;
    std::string expected;
  };
  // A missing projection selects all the fields, with the score last, while an empty one selects
  // none, even with the score flag set. Names repeat as often as they are given and match by exact
  // case.
  const std::vector<Case> cases = {
      {std::nullopt, false, all},
      {std::nullopt, true, all + ", _score: Float32 not null"},
      {Names{{"_score", "size"}}, true, "_score: Float32 not null, size: UInt64"},
      {Names{{"id", "_score", "when"}}, true, "id: Utf8, _score: Float32 not null, when: Timestamp(Nanosecond, None)"},
      {Names{{"_score"}}, true, "_score: Float32 not null"},
      // A scan skips the score column; a search whose projection omits it gets none.
      {Names{{"_score", "size"}}, false, "size: UInt64"},
      {Names{{"size"}}, true, "size: UInt64"},
      {Names{{"size", "size"}}, false, "size: UInt64, size: UInt64"},
      {Names{std::vector<std::string>{}}, true, ""},
      {Names{{"meta"}}, false, "meta: Utf8"},
      {Names{{"size", "Size"}}, false, "error: unknown column 'Size'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(schema_to_arrow(schema, c.projection, c.with_score)), c.expected);
  }
}

TEST(SchemaToArrow, FacetAndIpFieldsRefuseTheWholeSchemaUnlessProjectedAway) {
  // The first pass gives `f` the facet type, the second the IP address type; both must behave
  // alike.
  for (int kind = 0; kind < 2; ++kind) {
    SchemaBuilder b;
    ASSERT_TRUE(b.add_field(*FieldEntry::new_u64("n", NumericOptions{})));
    ASSERT_TRUE(b.add_field(kind == 0 ? *FieldEntry::new_facet("f", FacetOptions{})
                                      : *FieldEntry::new_ip_addr("f", IpAddrOptions{})));
    const Schema schema = std::move(b).build();
    EXPECT_EQ(render(schema_to_arrow(schema, std::nullopt, true)), "error: unsupported field type for Arrow conversion");
    EXPECT_EQ(render(schema_to_arrow(schema, Names{{"f"}}, false)), "error: unsupported field type for Arrow conversion");
    // Naming only `n` succeeds, so the refusal depends on the selected fields and not on the index
    // schema as a whole.
    EXPECT_EQ(render(schema_to_arrow(schema, Names{{"n"}}, false)), "n: UInt64");
  }
}

TEST(StripScoreColumn, RemovesEveryScoreFieldOrKeepsTheSameSchema) {
  const Schema schema = testing::result_schema();
  // `_score` is named twice, on both sides of `id`, so removing just the first one would fail the
  // test.
  auto with = *schema_to_arrow(schema, Names{{"_score", "id", "_score"}}, true);
  auto [stripped, removed] = strip_score_column(with);
  EXPECT_TRUE(removed);
  EXPECT_EQ(render(stripped), "id: Utf8");
  auto without = *schema_to_arrow(schema, Names{{"id"}}, true);
  auto [same, none] = strip_score_column(without);
  EXPECT_FALSE(none);
  // Compares pointers: with nothing to remove, the very same schema object must come back, not an
  // equal copy.
  EXPECT_EQ(same.get(), without.get());
}

}  // namespace
}  // namespace quarrix::client
