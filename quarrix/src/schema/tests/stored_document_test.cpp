/*
 * Writes field lists with encode_document, loads the bytes into a StoredDocument and compares what
 * value() returns for each address with the value written. The other tests cover refusals: a field
 * id that is too large, bytes cut short, and addresses that do not suit the node buffer. Refusals
 * arrive as error results, so the tests look at their kind or text.
 */
#include "quarrix/src/schema/stored_document.hpp"

#include <gtest/gtest.h>

#include "quarrix/common/vint.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix {
namespace {

TEST(StoredDocument, DecodedDocumentReadsBackEveryValue) {
  IpAddr ip;
  ip.octets[0] = 0xfe;
  ip.octets[15] = 9;
  // Field 3 occurs twice and key "b" repeats inside the object, so the comparison fails if
  // duplicates are merged or reordered.
  DocumentFields fields = {
      {0, OwnedValue("title")},
      {3, OwnedValue(OwnedObject{{"b", OwnedValue(std::int64_t{-2})},
                                 {"a", OwnedValue(OwnedArray{OwnedValue(true), OwnedValue(), OwnedValue(0.25)})},
                                 {"b", OwnedValue(ip)}})},
      {3, OwnedValue(DateTime{42})},
      {65535, OwnedValue(Bytes{{1, 2}})},
  };
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(encode_document(bytes, fields));
  auto doc = StoredDocument::from_stored_bytes(bytes, 2);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->fields().size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(doc->fields()[i].field, fields[i].first);
    auto v = doc->value(doc->fields()[i].addr);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, fields[i].second);
  }
  EXPECT_EQ(doc->fields()[0].addr.kind, NodeKind::String);
  EXPECT_EQ(doc->fields()[1].addr.kind, NodeKind::Object);
}

TEST(StoredDocument, RefusesWhatItCannotHold) {
  std::vector<std::uint8_t> bytes;
  // The encoder writes ids as four bytes and accepts 65536; it is loading that refuses it, one
  // past the 65535 used above.
  ASSERT_TRUE(encode_document(bytes, {{65536, OwnedValue()}}));
  EXPECT_EQ(StoredDocument::from_stored_bytes(bytes, 2).error().kind(), QuarrixErrorKind::InvalidArgument);
  // A cut document is a deserialise error, with nothing partial.
  bytes.clear();
  ASSERT_TRUE(encode_document(bytes, {{1, OwnedValue("abc")}}));
  // The text still announces three bytes (0x83) but only 'a' and 'b' remain.
  bytes.pop_back();
  auto cut = StoredDocument::from_stored_bytes(bytes, 2);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Deserialize error: The value could not be read: failed to fill whole buffer");
}

TEST(StoredDocument, CorruptNodesAreDataCorruption) {
  StoredDocument doc;
  const ValueAddr arr = doc.add_value(OwnedValue(OwnedArray{OwnedValue(std::uint64_t{1})}));
  // Unknown kinds and addresses past the buffer never read out of bounds or end early.
  for (ValueAddr bad : {ValueAddr{NodeKind::String, 1u << 30}, ValueAddr{NodeKind::U64, arr.word},
                        ValueAddr{static_cast<NodeKind>(13), 0}}) {
    auto v = doc.value(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), QuarrixErrorKind::DataCorruption);
  }
  // A run naming a child of kind 13.
  std::vector<std::uint8_t> run = {13, 0x80};
  StoredDocument holder;
  // Storing the run as Bytes puts it in the buffer; addressing the same word as an Array makes it
  // be read as children.
  const ValueAddr raw = holder.add_value(OwnedValue(Bytes{run}));
  auto v = holder.value({NodeKind::Array, raw.word});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), QuarrixErrorKind::DataCorruption);
  auto ok = doc.value(arr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, OwnedValue(OwnedArray{OwnedValue(std::uint64_t{1})}));
}

}  // namespace
}  // namespace quarrix
