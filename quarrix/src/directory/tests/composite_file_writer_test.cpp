/*
 * Writes composite files into a RAM directory and reads them back, both as raw bytes and through
 * CompositeFile, so writer and reader are held to the same layout. Sections go in one after
 * another, each starting where the previous one ended, and close adds the table.
 */
#include "quarrix/src/directory/composite_file_writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "quarrix/src/directory/ram_directory.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;

B section(const CompositeFile& file, std::uint32_t field, std::uint64_t idx) {
  auto slice = file.open_read_with_idx(field, idx);
  // EXPECT is used because a failing ASSERT can only leave a function that returns void.
  EXPECT_TRUE(slice && *slice);
  auto data = (*slice)->read_bytes();
  return B(data->as_slice().begin(), data->as_slice().end());
}

TEST(CompositeFileWriter, TableOfContentsAndRoundTrip) {
  RamDirectory dir;
  CompositeFileWriter writer(std::move(*dir.open_write("c")));
  ASSERT_TRUE(writer.write_whole_section(3, B(100, 7)));
  writer.open_section(1, 2);
  ASSERT_TRUE(writer.write(B(150, 8)));
  writer.open_section(5, 0);  // empty section
  writer.open_section(0, 0);
  ASSERT_TRUE(writer.write(B{1, 2, 3}));
  ASSERT_TRUE(writer.close());

  const B bytes = [&] {
    auto body = dir.open_read("c");
    auto data = body->read_bytes();
    return B(data->as_slice().begin(), data->as_slice().end());
  }();
  // Table: VInt count 4, then (VInt start delta, field u32 LE, VInt idx) per section in opening order
  // (starts 0, 100, 250, 250), then the table's length.
  const B toc{0x84, 0x80, 3, 0, 0, 0, 0x80, 0xE4, 1, 0, 0, 0, 0x82, 22, 0x81, 5, 0, 0, 0, 0x80,
              0x80, 0, 0, 0, 0, 0x80, 26, 0, 0, 0};
  // The sections take 100 + 150 + 0 + 3 = 253 bytes. The start delta 150 needs two bytes, low
  // seven bits first: 22, then 1 with the end bit, 0x81. The entries thus take 6, 6, 7 and 6
  // bytes, and with the count byte the table has 26.
  ASSERT_EQ(bytes.size(), 253 + toc.size());
  EXPECT_EQ(B(bytes.begin() + 253, bytes.end()), toc);

  auto file = CompositeFile::open(*dir.open_read("c"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->num_sections(), 4u);
  EXPECT_EQ(section(*file, 3, 0), B(100, 7));
  EXPECT_EQ(section(*file, 1, 2), B(150, 8));
  EXPECT_EQ(section(*file, 5, 0), B{});
  EXPECT_EQ(section(*file, 0, 0), (B{1, 2, 3}));
}

TEST(CompositeFileWriter, SameAddressTwiceIsRefused) {
  RamDirectory dir;
  CompositeFileWriter writer(std::move(*dir.open_write("c")));
  writer.open_section(2, 0);
  writer.open_section(2, 1);
  // Opening sub-index 1 in between makes no difference: an address is compared with earlier ones
  // too, not just the last.
  EXPECT_THROW(writer.open_section(2, 0), std::logic_error);
}

TEST(CompositeFileWriter, NoSections) {
  RamDirectory dir;
  CompositeFileWriter writer(std::move(*dir.open_write("c")));
  ASSERT_TRUE(writer.close());
  // Even without sections, close leaves a table that can be read.
  auto file = CompositeFile::open(*dir.open_read("c"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->num_sections(), 0u);
}

}  // namespace
}  // namespace quarrix
