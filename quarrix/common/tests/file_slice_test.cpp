/*
 * Checks the offset arithmetic of slices over in-memory bytes, then the exact message of each
 * range fault. Nested slices, splits and reads are compared with the text they should cover.
 * Faults are turned into strings by a helper so that they can be compared directly.
 */
#include "quarrix/common/file_slice.hpp"

#include <gtest/gtest.h>

namespace quarrix {
namespace {

// Catches only std::out_of_range; another exception type would escape and fail the test.
std::string fault_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "no fault";
}

TEST(FileSlice, SliceOfSliceAddressesSummedOffsets) {
  const FileSlice file(OwnedBytes::from_string("0123456789"));
  const FileSlice inner = file.slice(2, 9).slice(3, 6);
  // The offsets add up: 2 + 3 = 5 and 2 + 6 = 8.
  EXPECT_EQ(inner.range(), (ByteRange{5, 8}));
  EXPECT_EQ(inner.read_bytes()->as_string_view(), "567");
  EXPECT_EQ(inner.read_bytes_slice(1, 3)->as_string_view(), "67");
  auto [head, tail] = file.split(4);
  EXPECT_EQ(head.read_bytes()->as_string_view(), "0123");
  EXPECT_EQ(tail.read_bytes()->as_string_view(), "456789");
  EXPECT_EQ(file.prefix(0).len(), 0u);
  // The handle's text shows all ten bytes; only the range at the end reflects the slice.
  EXPECT_EQ(file.slice(1, 3).debug_text(), "FileSlice(OwnedBytes([48, 49, 50, 51, 52, 53, 54, 55, 56, 57], len=10), 1..3)");
  EXPECT_EQ(FileSlice::empty().len(), 0u);
}

TEST(FileSlice, RangeFaults) {
  const FileSlice file(OwnedBytes::from_string("abcdef"));
  EXPECT_EQ(fault_text([&] { (void)file.slice(3, 2); }), "assertion failed: end >= start");
  // Both ends are outside the 6 bytes, and the start is reported because it is tested first.
  EXPECT_EQ(fault_text([&] { (void)file.slice(7, 8); }), "assertion failed: start <= orig_range.end");
  EXPECT_EQ(fault_text([&] { (void)file.slice(2, 7); }), "assertion failed: end <= orig_range.end");
  EXPECT_EQ(fault_text([&] { (void)file.read_bytes_slice(0, 7); }),
            "end of requested range exceeds the fileslice length (7 > 6)");
  EXPECT_EQ(fault_text([&] { (void)file.read_bytes_slice_async(7); }), "`to` exceeds the fileslice length");
  // The same kind of range that makes slice throw gives an empty optional here.
  EXPECT_FALSE(file.try_slice(4, 7).has_value());
  EXPECT_EQ(file.read_bytes_slice_async(2).get()->as_string_view(), "ab");
}

}  // namespace
}  // namespace quarrix
