/*
 * Feeds hand-built bytes to CompositeFile::open and checks which ranges the lookups return. A body
 * is the section bytes, then a table, then the table's length, the last two appended by with_toc.
 * In the table's variable-length numbers the high bit marks the last byte, so 0x80 is 0 and 0x82
 * is 2.
 */
#include "quarrix/src/directory/composite_file.hpp"

#include <gtest/gtest.h>

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;

IoResult<CompositeFile> open(const B& body) { return CompositeFile::open(FileSlice(OwnedBytes(body))); }

B with_toc(B sections, const B& toc) {
  sections.insert(sections.end(), toc.begin(), toc.end());
  const auto t = static_cast<std::uint32_t>(toc.size());
  // Low byte first: a table of 7 bytes gives 07 00 00 00.
  for (int i = 0; i < 4; ++i) sections.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
  return sections;
}

TEST(CompositeFile, Fixtures) {
  auto none = open(B{0x80, 0x01, 0, 0, 0});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->data().len(), 0U);
  EXPECT_EQ(none->num_sections(), 0U);

  B ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // One section with start 0, field 3 and sub-index 0. Its end is not stored but is where the
  // table begins, so 10 data bytes, 7 of table and 4 of length make 21.
  B body = with_toc(ten, {0x81, 0x80, 0x03, 0, 0, 0, 0x80});
  ASSERT_EQ(body.size(), 21U);
  auto one = open(body);
  ASSERT_TRUE(one);
  auto section = one->open_read(3);
  ASSERT_TRUE(section && *section);
  EXPECT_EQ((*section)->range(), (ByteRange{0, 10}));
  EXPECT_EQ((*(*section)->read_bytes()).as_string_view(), std::string_view("\0\1\2\3\4\5\6\7\10\11", 10));
  // An address that is not in the table is a successful lookup with no result, not an error.
  EXPECT_FALSE(*one->open_read(4));
  EXPECT_FALSE(*one->open_read_with_idx(3, 1));
  EXPECT_FALSE(*CompositeFile::empty().open_read(0));
}

TEST(CompositeFile, LaterEntryForTheSameAddressWins) {
  // Sections [0,2) and [2,5), both for field 1 sub-index 0.
  auto f = open(with_toc({9, 9, 7, 7, 7}, {0x82, 0x80, 1, 0, 0, 0, 0x80, 0x82, 1, 0, 0, 0, 0x80, 0xAA}));
  ASSERT_TRUE(f);
  EXPECT_EQ((*f->open_read(1))->range(), (ByteRange{2, 5}));
}

TEST(CompositeFile, BrokenTablesAreIoErrors) {
  struct Case {
    B body;
    IoErrorKind kind;
    std::string message;
  };
  // The second table promises two entries but holds one; the third stops two bytes into a field
  // number.
  const std::vector<Case> cases = {
      {{1, 2, 3}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {with_toc({}, {0x82, 0x80, 3, 0, 0, 0, 0x80}), IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {with_toc({}, {0x81, 0x80, 3, 0}), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{0x80, 0xff, 0, 0, 0}, IoErrorKind::InvalidData, ""},  // table longer than the body
  };
  for (const auto& c : cases) {
    auto f = open(c.body);
    ASSERT_FALSE(f) << ::testing::PrintToString(c.body);
    EXPECT_EQ(f.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(f.error().message(), c.message);
    }
  }
  // A section starting beyond the data opens, but its lookup fails instead of reading outside.
  auto beyond = open(with_toc({1, 2}, {0x81, 0x90, 5, 0, 0, 0, 0x80}));
  // 0x90 is a start of 16, while there are only 2 data bytes.
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(beyond->open_read(5));
}

}  // namespace
}  // namespace quarrix
