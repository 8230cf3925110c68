/*
 * Exercises LocalFileSource on real files: range checks against the length taken at open, a file
 * cut short afterwards, reads around the huge-page threshold, and paths that must not open. File
 * contents follow a repeating arithmetic pattern, so the expected byte can be computed from its
 * offset. Two end-of-file errors are kept apart by their text: one for a range beyond the recorded
 * length, one for a file that ended during the read.
 */
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/read_buffer.hpp"

namespace quarrix::client {
namespace {

// Byte i is i modulo 251. The stream closes when the function returns, so the caller can open or
// truncate a complete file.
std::filesystem::path write_pattern(const plat::testing::TempDir& dir, std::size_t n) {
  const auto path = dir / "data.bin";
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < n; ++i) out.put(static_cast<char>(i % 251));
  return path;
}

TEST(LocalFileSource, RangesAgainstTheLengthAtOpen) {
  plat::testing::TempDir dir;
  auto source = LocalFileSource::open(write_pattern(dir, 100));
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->len(), 100u);

  struct Case {
    std::uint64_t start, end;
    std::size_t size;  // expected size, or SIZE_MAX for the range error
  };
  // The end is exclusive, so 90..100 fits a length of 100 and 90..101 does not. An inverted 60..40
  // counts as empty and succeeds.
  for (const Case& c : {Case{90, 100, 10}, Case{0, 100, 100}, Case{50, 50, 0}, Case{60, 40, 0},
                        Case{90, 101, SIZE_MAX}, Case{200, 300, SIZE_MAX}}) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto bytes = (*source)->read_range(c.start, c.end);
    if (c.size == SIZE_MAX) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(bytes.error().message(), "range " + std::to_string(c.start) + ".." + std::to_string(c.end) +
                                             " exceeds file length 100");
      continue;
    }
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), c.size);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ((*bytes)[i], (c.start + i) % 251);
  }
  EXPECT_NE((*source)->debug_text().find("len: 100"), std::string::npos);
}

TEST(LocalFileSource, FileTruncatedAfterOpening) {
  plat::testing::TempDir dir;
  const auto path = write_pattern(dir, 100);
  auto source = LocalFileSource::open(path);
  ASSERT_TRUE(source);
  // The recorded length stays 100, so 40..60 passes the range check; the read then gets 10 bytes,
  // meets the end at 50 and fails as a whole instead of returning the part it has.
  std::filesystem::resize_file(path, 50);
  EXPECT_TRUE((*source)->read_range(0, 50));
  auto bytes = (*source)->read_range(40, 60);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(bytes.error().message(), "failed to fill the requested file range");
}

// Reads of several megabytes use buffers advised for huge pages; their bytes are the file's.
TEST(LocalFileSource, LargeReadsAroundTheHugePageSize) {
  plat::testing::TempDir dir;
  // Three bytes more than five huge pages: the largest read below starts at 1 and ends at
  // 10485762, one byte before the end of the file.
  std::string content(5 * kHugePageAdviceMin + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  auto source = LocalFileSource::open(dir.write("big.bundle", content));
  ASSERT_TRUE(source);
  // The sizes are 2097151, 2097152 and 10485761 bytes. The first is below the threshold. At
  // exactly 2 MiB a whole huge page fits only if the allocation happens to be aligned, so the
  // advice may be skipped; the last contains at least four whole pages wherever it starts.
  for (const std::size_t size : {kHugePageAdviceMin - 1, kHugePageAdviceMin, 5 * kHugePageAdviceMin + 1}) {
    SCOPED_TRACE(size);
    auto bytes = (*source)->read_range(1, 1 + size);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), size);
    // char may be signed, so the expected byte is converted first; otherwise a value such as 200
    // would compare as -56.
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), content.begin() + 1,
                           [](std::uint8_t got, char want) { return got == static_cast<std::uint8_t>(want); }));
    EXPECT_EQ(zeroed_read_buffer(size), std::vector<std::uint8_t>(size, 0));
  }
}

TEST(LocalFileSource, MissingFileAndDirectory) {
  plat::testing::TempDir dir;
  auto missing = LocalFileSource::open(dir / "none.bundle");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // A folder, a pipe or a device is no bundle: refused at the open, never waited on.
  std::filesystem::create_directory(dir / "d.bundle");
  // A plain open of a pipe for reading waits for a writer, and none exists here, so an open that
  // blocks would hang this test. The symbolic link shows that the check applies to the link's
  // target.
  ASSERT_EQ(::mkfifo((dir / "p.bundle").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "p.bundle", dir / "link.bundle");
  for (const auto& path : {dir / "d.bundle", dir / "p.bundle", dir / "link.bundle", std::filesystem::path("/dev/zero")}) {
    auto refused = LocalFileSource::open(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput) << path;
    EXPECT_NE(refused.error().message().find("is not a regular file"), std::string::npos) << refused.error().message();
  }
  // A link to a bundle file is followed: the path is the caller's.
  std::filesystem::create_symlink(write_pattern(dir, 10), dir / "linked.bundle");
  auto linked = LocalFileSource::open(dir / "linked.bundle");
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked)->len(), 10u);
}

}  // namespace
}  // namespace quarrix::client
