/*
 * Tests the length table and its inverse first, then the writer built on them, and last the way
 * through a file to the reader. Expected ids come from fixed cases or from a plain scan of the
 * table, so the halving search is never checked against itself. The schema mixes fields with and
 * without fieldnorms, and the tests refer to them by number.
 */
#include "quarrix/src/fieldnorm/fieldnorms_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;

// The cases sit at group edges. Id 49 opens the second group, with g = 1 and j = 0, so its length
// is 40 + 16 + 4 = 60; id 57 opens the third with 40 + 48 + 8 = 96.
TEST(FieldNormTable, LengthsOfIds) {
  const std::vector<std::pair<int, std::uint32_t>> cases = {
      {0, 0},      {40, 40},     {41, 42},           {48, 56},           {49, 60},
      {57, 96},    {128, 32792}, {129, 36888},       {248, 1073741848u}, {254, 1879048216u},
      {255, 2013265944u}};
  for (auto [id, length] : cases) EXPECT_EQ(length_of_fieldnorm_id(static_cast<std::uint8_t>(id)), length) << id;
  // The halving search in fieldnorm_id_of_length relies on the table rising strictly.
  for (int id = 1; id < 256; ++id) EXPECT_LT(kFieldNormTable[id - 1], kFieldNormTable[id]) << id;
}

// Lengths between two entries go to the lower id. For 100 the search takes the steps 32, 16, 8 and
// 1, reaching id 57 with length 96, as id 58 already stands for 104.
TEST(FieldNormTable, IdsOfLengths) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {
      {0, 0},      {1, 1},      {40, 40},          {41, 40},           {42, 41},          {43, 41},
      {56, 48},    {57, 48},    {60, 49},          {100, 57},          {32791, 127},      {32792, 128},
      {2013265943u, 254}, {2013265944u, 255}, {4294967295u, 255}};
  for (auto [length, id] : cases) EXPECT_EQ(fieldnorm_id_of_length(length), id) << length;
  // Brute force: the largest id whose length is at most n, around every table entry.
  for (int id = 0; id < 256; ++id) {
    for (std::int64_t d : {-1, 0, 1}) {
      // Signed 64-bit arithmetic lets the entry 0 minus 1 be a real -1 that is skipped, instead of
      // wrapping to the largest length.
      const std::int64_t n = static_cast<std::int64_t>(kFieldNormTable[id]) + d;
      if (n < 0) continue;
      int expected = 0;
      for (int k = 0; k < 256; ++k) {
        // The table ascends, so the last match is the largest id.
        if (kFieldNormTable[k] <= n) expected = k;
      }
      EXPECT_EQ(fieldnorm_id_of_length(static_cast<std::uint32_t>(n)), expected) << n;
    }
  }
}

Schema test_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));  // 0: fieldnorms
  TextOptions no_norms = text;
  no_norms.indexing->fieldnorms = false;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("raw", no_norms)));  // 1: none
  NumericOptions num;
  num.indexed = true;
  num.fieldnorms = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", num)));  // 2: fieldnorms
  // The fieldnorms flag stays set in this copy, which shows that a number field needs both flags.
  NumericOptions not_indexed = num;
  not_indexed.indexed = false;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("i", not_indexed)));  // 3: none
  JsonObjectOptions json;
  // Indexing settings that give the text field its fieldnorms make no difference for JSON.
  json.indexing = TextFieldIndexing{};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("j", json)));  // 4: none
  EXPECT_TRUE(b.add_field(*FieldEntry::new_facet("f", FacetOptions{})));  // 5: none
  BytesOptions bytes;
  bytes.fieldnorms = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bytes("b", bytes)));  // 6: fieldnorms
  return std::move(b).build();
}

TEST(FieldNormsWriter, BuffersOnlyForFieldsWithFieldnorms) {
  const Schema schema = test_schema();
  FieldNormsWriter w = create_fieldnorms_writer(schema);
  ASSERT_EQ(w.num_fields(), 7u);
  const std::vector<bool> present = {true, false, true, false, false, false, true};
  for (std::uint32_t f = 0; f < 7; ++f) {
    EXPECT_EQ(w.fieldnorms(f) != nullptr, present[f]) << f;
    EXPECT_EQ(field_has_fieldnorms(schema.fields()[f]), present[f]) << f;
  }
  // Fields without a buffer, and ids beyond the schema, are ignored.
  EXPECT_TRUE(w.register_fieldnorm(0, 1, 5));
  // An id past the schema succeeds silently, just like a field without a buffer.
  EXPECT_TRUE(w.register_fieldnorm(0, 99, 5));
  EXPECT_EQ(w.fieldnorms(1), nullptr);
}

TEST(FieldNormsWriter, GapsArePaddedAndRepeatsRefused) {
  FieldNormsWriter w = create_fieldnorms_writer(test_schema());
  ASSERT_TRUE(w.register_fieldnorm(0, 0, 5));
  ASSERT_TRUE(w.register_fieldnorm(3, 0, 100));
  // Documents 1 and 2 were skipped and hold 0; length 100 is stored as id 57.
  EXPECT_EQ(*w.fieldnorms(0), (B{5, 0, 0, 57}));
  // Document 3 repeats the last one. Document 2 was never registered, but its place has been
  // padded, so it is refused too.
  for (DocId again : {3u, 2u}) {
    auto twice = w.register_fieldnorm(again, 0, 1);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Cannot register a given fieldnorm twice");
  }
  EXPECT_EQ(*w.fieldnorms(0), (B{5, 0, 0, 57}));
  w.fill_fieldnorms_to_max_doc(6);
  EXPECT_EQ(*w.fieldnorms(0), (B{5, 0, 0, 57, 0, 0}));
  // Nothing was registered for field 2, yet it is padded to the full length.
  EXPECT_EQ(*w.fieldnorms(2), B(6, 0));
}

// Random lengths written to the fieldnorm file and read back through the fieldnorm reader.
TEST(FieldNormsWriter, FileRoundTripAgainstBruteForce) {
  const Schema schema = test_schema();
  FieldNormsWriter w = create_fieldnorms_writer(schema);
  // The fixed seed gives the same lengths on each run.
  std::mt19937 rng(7);
  const std::uint32_t max_doc = 3000;
  std::vector<std::vector<std::uint8_t>> expected(7, B(max_doc, 0));
  for (DocId doc = 0; doc < max_doc; ++doc) {
    for (std::uint32_t field : {0u, 2u, 6u}) {
      // About a third of the documents are left out, which produces gaps that must read back as id
      // 0.
      if (rng() % 3 == 0) continue;
      // Roughly a quarter of the lengths span the full 32-bit range; the rest stay below 200,
      // where neighbouring ids are close together.
      const std::uint32_t length = rng() % 4 == 0 ? rng() : rng() % 200;
      ASSERT_TRUE(w.register_fieldnorm(doc, field, length));
      std::uint8_t id = 0;
      for (int k = 0; k < 256; ++k) {
        if (kFieldNormTable[k] <= length) id = static_cast<std::uint8_t>(k);
      }
      expected[field][doc] = id;
    }
  }
  // The last documents may have been left out. Without this step a section could be shorter than
  // max_doc, and fieldnorm_id would throw for the documents past its end.
  w.fill_fieldnorms_to_max_doc(max_doc);

  RamDirectory dir;
  CompositeFileWriter out(std::move(*dir.open_write("s.fieldnorm")));
  ASSERT_TRUE(w.serialize(out));
  ASSERT_TRUE(out.close());
  auto file = CompositeFile::open(*dir.open_read("s.fieldnorm"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->num_sections(), 3u);
  for (std::uint32_t field = 0; field < 7; ++field) {
    auto slice = file->open_read(field);
    ASSERT_TRUE(slice);
    // A field without a section is no error: the read succeeds and holds nothing.
    if (field != 0 && field != 2 && field != 6) {
      EXPECT_FALSE(*slice) << field;
      continue;
    }
    ASSERT_TRUE(*slice);
    ASSERT_EQ((*slice)->len(), max_doc);
    const FieldNormReader reader(*(*slice)->read_bytes());
    for (DocId doc = 0; doc < max_doc; ++doc) ASSERT_EQ(reader.fieldnorm_id(doc), expected[field][doc]) << doc;
  }
}

}  // namespace
}  // namespace quarrix
