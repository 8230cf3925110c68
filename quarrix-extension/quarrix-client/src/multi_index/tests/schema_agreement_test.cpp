// Schema agreement of an index set: Arrow schemas field by field and metadata as maps; engine schemas
// in top-hit searches; the first disagreeing index named.
#include "quarrix-extension/quarrix-client/src/multi_index/schema_agreement.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {
namespace {

namespace pa = plat::arrow;

// Each argument changes one property of the schema while _score stays the same, so a failed
// comparison points at a single kind of difference.
pa::SchemaPtr schema(bool nullable = true, pa::KeyValueMetadata field_meta = {}, pa::KeyValueMetadata meta = {}) {
  return pa::make_schema({pa::Field("title", pa::utf8(), nullable, std::move(field_meta)),
                          pa::Field("_score", pa::float32(), false)},
                         std::move(meta));
}

TEST(SchemaAgreement, ArrowSchemas) {
  const auto base = schema();
  EXPECT_TRUE(arrow_schemas_agree(base, base));
  // A second schema built with the same content agrees, so the comparison cannot rest on the
  // pointers being equal.
  EXPECT_TRUE(arrow_schemas_agree(base, schema()));
  // The same two pairs in opposite order still agree.
  EXPECT_TRUE(arrow_schemas_agree(schema(true, {}, {{"a", "1"}, {"b", "2"}}), schema(true, {}, {{"b", "2"}, {"a", "1"}})));
  EXPECT_FALSE(arrow_schemas_agree(base, schema(false)));
  EXPECT_FALSE(arrow_schemas_agree(base, schema(true, {{"k", "v"}})));
  EXPECT_FALSE(arrow_schemas_agree(base, schema(true, {}, {{"k", "v"}})));
  // A missing _score field is a disagreement even though the title field is present in both.
  EXPECT_FALSE(arrow_schemas_agree(base, pa::make_schema({pa::Field("title", pa::utf8())})));
  EXPECT_FALSE(arrow_schemas_agree(base, pa::make_schema({pa::Field("title", pa::binary()),
                                                           pa::Field("_score", pa::float32(), false)})));
}

// Two calls with the same flag give separate but equal schemas; the flag changes nothing except
// whether the title is stored.
Schema engine_schema(bool stored) {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  text.stored = stored;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  return std::move(b).build();
}

TEST(SchemaAgreement, NamesTheFirstDisagreeingIndex) {
  const std::vector<std::filesystem::path> paths = {"/i/a", "/i/b", "/i/c"};
  // With no engine schemas given, agreement of the Arrow schemas is enough.
  EXPECT_TRUE(check_schema_agreement(paths, {schema(), schema(), schema()}, {}, "none"));

  // The second index agrees with the first, so the message has to pass over /i/b and name /i/c.
  auto st = check_schema_agreement(paths, {schema(), schema(), schema(false)}, {}, "none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), QuarrixErrorKind::InvalidArgument);
  EXPECT_EQ(st.error().message(), "schema mismatch between indexes: /i/a vs /i/c");

  // Equal Arrow schemas, engine schemas differing in a field's options.
  const Schema stored = engine_schema(true), stored_too = engine_schema(true), not_stored = engine_schema(false);
  EXPECT_TRUE(check_schema_agreement(paths, {schema(), schema(), schema()}, {&stored, &stored_too, &stored}, "none"));
  // The third index matches the first again, so /i/b is the one to be named.
  st = check_schema_agreement(paths, {schema(), schema(), schema()}, {&stored, &not_stored, &stored}, "none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "schema mismatch between indexes: /i/a vs /i/b");

  // An empty set is an error, and its message is the text the caller passed last.
  st = check_schema_agreement({}, {}, {}, "no indexes to read");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no indexes to read");
}

}  // namespace
}  // namespace quarrix::client
