/*
 * Checks the byte form of stored documents and that they survive a trip through a real store. One
 * test encodes small documents against a fixed schema and compares the bytes; the other writes
 * random documents through a StoreWriter into a RamDirectory, fetches them by number and decodes
 * them. Both rest on the same rule: values of unstored fields vanish, and the others keep the
 * document's order.
 */
#include "quarrix/src/indexer/stored_document_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;

// 0: stored u64, 1: u64 not stored, 2: stored text, 3: stored JSON object.
Schema test_schema() {
  // Field numbers follow the order of the add_field calls, and the tests use them as literals, so
  // a new field belongs at the end.
  SchemaBuilder b;
  NumericOptions stored_num;
  stored_num.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", stored_num)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("hidden", NumericOptions{})));
  TextOptions text;
  text.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("t", text)));
  JsonObjectOptions json;
  json.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("j", json)));
  return std::move(b).build();
}

B encoded(const DocumentFields& doc) {
  B out;
  EXPECT_TRUE(encode_stored_fields(out, test_schema(), doc));
  return out;
}

TEST(StoredDocumentWriter, ByteForms) {
  EXPECT_EQ(encoded({}), B{0x80});
  EXPECT_EQ(encoded({{1, OwnedValue(std::uint64_t{5})}}), B{0x80});  // not stored
  // 0x81 is the count 1 as a VInt with its end bit, then come field 2 in four little-endian bytes,
  // code 0 for text, the length 2 as 0x82 and the letters.
  EXPECT_EQ(encoded({{2, OwnedValue(std::string("ab"))}}), (B{0x81, 2, 0, 0, 0, 0, 0x82, 'a', 'b'}));
  // Document order, not field order; the unstored value is neither written nor counted.
  EXPECT_EQ(encoded({{2, OwnedValue(std::string(""))}, {1, OwnedValue(std::uint64_t{9})}, {0, OwnedValue(std::uint64_t{1})}}),
            (B{0x82, 2, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  // An object has code 0x0D and counts keys and values separately, so one entry gives 0x82. The
  // key is written like a text value.
  EXPECT_EQ(encoded({{3, OwnedValue(OwnedObject{{"k", OwnedValue(std::uint64_t{1})}})}}),
            (B{0x81, 3, 0, 0, 0, 0x0D, 0x82, 0, 0x81, 'k', 1, 1, 0, 0, 0, 0, 0, 0, 0}));

  // A top-level pre-tokenized text is stored as its plain text; nested, it keeps its own code and tokens.
  PreTokenizedString pre;
  pre.text = "hi";
  Token token;
  token.text = "hi";
  token.position = 0;
  token.offset_to = 2;
  pre.tokens.push_back(token);
  EXPECT_EQ(encoded({{2, OwnedValue(pre)}}), (B{0x81, 2, 0, 0, 0, 0, 0x82, 'h', 'i'}));
  const B nested = encoded({{3, OwnedValue(OwnedArray{OwnedValue(pre)})}});
  ASSERT_GT(nested.size(), 9u);
  // Only the prefix is compared: 0x0C for the array, 0x81 for its single element, then 7, where
  // the top-level value above got text code 0.
  EXPECT_EQ(B(nested.begin(), nested.begin() + 9), (B{0x81, 3, 0, 0, 0, 0x0C, 0x81, 7, 0}));
}

// Random documents through the store writer (small blocks) and back through the store reader.
TEST(StoredDocumentWriter, RoundTripThroughTheStore) {
  const Schema schema = test_schema();
  std::mt19937 rng(5);
  std::vector<DocumentFields> docs;
  for (int i = 0; i < 300; ++i) {
    DocumentFields doc;
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) {
      const std::uint32_t field = rng() % 4;
      if (field == 2) {
        doc.emplace_back(field, OwnedValue(std::string(rng() % 40, static_cast<char>('a' + rng() % 26))));
      } else if (field == 3) {
        doc.emplace_back(field, OwnedValue(OwnedObject{{"x", OwnedValue(static_cast<std::int64_t>(rng()) - 100)}}));
      } else {
        doc.emplace_back(field, OwnedValue(static_cast<std::uint64_t>(rng())));
      }
    }
    docs.push_back(std::move(doc));
  }
  RamDirectory dir;
  {
    StoreWriter store(std::move(*dir.open_write("s.store")), Compressor::Lz4, 256, false);
    B scratch;
    // Documents are numbered by the order of these calls, which lets docs[i] be compared with
    // document i below.
    for (const auto& doc : docs) ASSERT_TRUE(store_document(store, schema, doc, scratch));
    ASSERT_TRUE(store.close());
  }
  auto reader = StoreReader::open(*dir.open_read("s.store"), 2);
  ASSERT_TRUE(reader);
  EXPECT_GT(reader->block_checkpoints().size(), 10u);
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    auto bytes = reader->get_document_bytes(i);
    ASSERT_TRUE(bytes);
    auto decoded = decode_document(bytes->as_slice(), reader->doc_store_version());
    ASSERT_TRUE(decoded);
    DocumentFields expected;
    for (const auto& [field, value] : docs[i]) {
      // Field 1 is the unstored one, so its values must be missing after decoding.
      if (field != 1) expected.emplace_back(field, value);
    }
    ASSERT_EQ(*decoded, expected) << i;
  }
}

}  // namespace
}  // namespace quarrix
