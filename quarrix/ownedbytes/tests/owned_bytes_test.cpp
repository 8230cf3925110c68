/*
 * Checks the byte view's text form, shared ownership, range limits and cursor reads. Several cases
 * use a buffer whose byte i holds the value i, so an expected value also tells which position was
 * read.
 */
#include "quarrix/ownedbytes/owned_bytes.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quarrix {
namespace {

OwnedBytes counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return OwnedBytes(std::move(v));
}

TEST(OwnedBytes, DebugTextShowsAtMostTenBytes) {
  EXPECT_EQ(OwnedBytes::from_string("hi").debug_text(), "OwnedBytes([104, 105], len=2)");
  EXPECT_EQ(counting_bytes(25).debug_text(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=25)");
  EXPECT_EQ(OwnedBytes::empty().debug_text(), "OwnedBytes([], len=0)");
}

TEST(OwnedBytes, SubViewsShareTheOwner) {
  // The weak pointer watches the owner without keeping it alive, so it shows when the last view
  // lets go.
  std::weak_ptr<int> probe;
  OwnedBytes tail;
  {
    auto owner = std::make_shared<int>(0);
    probe = owner;
    // Static because the owner here is an unrelated int that does not hold these bytes, and `tail`
    // still reads them after the block ends.
    static const std::uint8_t kBytes[] = {1, 2, 3, 4};
    OwnedBytes whole(owner, kBytes);
    tail = whole.slice(2, 4);
  }
  EXPECT_FALSE(probe.expired());
  EXPECT_EQ(tail.len(), 2u);
  EXPECT_EQ(tail[0], 3);
  tail = OwnedBytes::empty();
  EXPECT_TRUE(probe.expired());
}

TEST(OwnedBytes, SplitAndRangeChecks) {
  const OwnedBytes bytes = counting_bytes(5);
  auto [all, none] = bytes.split_at(5);
  EXPECT_EQ(all.len(), 5u);
  EXPECT_EQ(none.len(), 0u);
  try {
    (void)bytes.split_at(6);
    FAIL() << "expected a fault";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "mid > len");
  }
  EXPECT_THROW((void)bytes.slice(3, 2), std::out_of_range);
  EXPECT_THROW((void)bytes.read_bytes({0, 6}), std::out_of_range);
  EXPECT_FALSE(bytes.try_slice(2, 6).has_value());
  EXPECT_EQ(bytes.try_slice(1, 3)->len(), 2u);
}

TEST(OwnedBytes, ReadU64AdvancesOrEmptiesOnShortInput) {
  OwnedBytes cursor = counting_bytes(11);
  auto v = cursor.read_u64();
  ASSERT_TRUE(v);
  // Bytes 0 to 7, lowest first. Taking 8 of the 11 leaves 3, too few for the second read.
  EXPECT_EQ(*v, 0x0706050403020100ULL);
  EXPECT_EQ(cursor.len(), 3u);
  auto short_read = cursor.read_u64();
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");
  EXPECT_EQ(cursor.len(), 0u);
}

}  // namespace
}  // namespace quarrix
