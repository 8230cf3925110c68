// Building a schema by hand: ids, refused names, and schema equality.

#include <gtest/gtest.h>

#include "quarrix/src/schema/schema.hpp"

namespace quarrix {
namespace {

// Only the tokenizer varies, so two schemas can be made to differ in that one name deep inside the
// indexing options.
TextOptions indexed_text(const char* tokenizer) {
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, tokenizer};
  return o;
}

// Puts a text field at id 0 and a u64 field at id 1. The kinds are fixed by position, so swapping
// the two names changes nothing but the names.
Schema two_fields(const char* first, const char* second, const char* tokenizer = "default") {
  SchemaBuilder b;
  EXPECT_TRUE(b.add_field(FieldEntry::new_text(first, indexed_text(tokenizer)).value()).has_value());
  EXPECT_TRUE(b.add_field(FieldEntry::new_u64(second, NumericOptions{true, true, false, true, false}).value()));
  // build() is called on the builder as an rvalue, so b must not be used after this.
  return std::move(b).build();
}

TEST(SchemaBuilder, IdsArePositionsAndNamesAreUnique) {
  SchemaBuilder b;
  EXPECT_EQ(b.add_field(FieldEntry::new_facet("a", {}).value()), Field(0));
  EXPECT_EQ(b.add_field(FieldEntry::new_facet("b", {}).value()), Field(1));
  // The second a is a text field, not a facet: the name alone decides, whatever the kind.
  auto again = b.add_field(FieldEntry::new_text("a", {}).value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Field already exists in schema a");
  // The refused field took no id.
  EXPECT_EQ(b.add_field(FieldEntry::new_facet("c", {}).value()), Field(2));

  const Schema schema = std::move(b).build();
  EXPECT_EQ(schema.num_fields(), 3u);
  EXPECT_EQ(schema.get_field_entry(Field(2)).name(), "c");
  EXPECT_EQ(schema.get_field("c"), Field(2));
  EXPECT_EQ(schema.get_field("d"), std::nullopt);
}

// The minus sign counts only in first place, so a- passes and -a does not. The FieldEntry
// factories apply the rule themselves, so a field with a bad name is refused before a builder sees
// it.
TEST(SchemaBuilder, InvalidNamesAreRefused) {
  EXPECT_FALSE(is_valid_field_name(""));
  EXPECT_FALSE(is_valid_field_name("-a"));
  EXPECT_TRUE(is_valid_field_name("a-"));
  EXPECT_TRUE(is_valid_field_name("_"));
  EXPECT_FALSE(FieldEntry::new_text("", {}).has_value());
  EXPECT_FALSE(FieldEntry::new_ip_addr("-ip", {}).has_value());
}

TEST(SchemaEquality, ComparesEveryOptionInOrder) {
  EXPECT_TRUE(schema_fields_equal(two_fields("a", "b"), two_fields("a", "b")));
  EXPECT_FALSE(schema_fields_equal(two_fields("a", "b"), two_fields("a", "b", "en_stem")));
  EXPECT_FALSE(schema_fields_equal(two_fields("a", "b"), two_fields("b", "a")));
  EXPECT_FALSE(schema_fields_equal(two_fields("a", "b"), Schema()));

  // Same name and options record, different kind.
  SchemaBuilder u;
  ASSERT_TRUE(u.add_field(FieldEntry::new_u64("n", {}).value()));
  SchemaBuilder i;
  ASSERT_TRUE(i.add_field(FieldEntry::new_i64("n", {}).value()));
  EXPECT_FALSE(schema_fields_equal(std::move(u).build(), std::move(i).build()));

  // The fast form of a text field: a flag or a tokenizer name.
  auto with_fast = [](FastFieldTextOptions fast) {
    // Everything but fast stays at its default, so the outcome of the comparison hangs on that
    // member alone.
    SchemaBuilder b;
    TextOptions o;
    o.fast = std::move(fast);
    EXPECT_TRUE(b.add_field(FieldEntry::new_text("t", o).value()));
    return std::move(b).build();
  };
  EXPECT_TRUE(schema_fields_equal(with_fast(FastFieldTextOptions::with_tokenizer("raw")),
                                  with_fast(FastFieldTextOptions::with_tokenizer("raw"))));
  // A tokenizer name and a plain true both turn the fast form on, but they are different values
  // and make the schemas unequal.
  EXPECT_FALSE(schema_fields_equal(with_fast(FastFieldTextOptions::with_tokenizer("raw")),
                                   with_fast(FastFieldTextOptions::is_enabled(true))));
  EXPECT_FALSE(schema_fields_equal(with_fast(FastFieldTextOptions::is_enabled(false)),
                                   with_fast(FastFieldTextOptions::is_enabled(true))));
}

}  // namespace
}  // namespace quarrix
