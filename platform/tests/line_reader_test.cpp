#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/line_reader.hpp"
#include "platform/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using plat::LineReader;

namespace {

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

// Every line with its start; checks on the way that the bytes after each line are readable: the
// file's next bytes as far as they have been read, then zeros.
std::vector<std::pair<std::string, std::uint64_t>> read_all(LineReader& reader, const std::string& file_text) {
  std::vector<std::pair<std::string, std::uint64_t>> lines;
  for (;;) {
    const std::uint64_t at = reader.position();
    auto line = reader.next_line();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    const std::string_view l = **line;
    const std::string_view after(l.data() + l.size(), LineReader::kPadding);
    const std::string_view next = std::string_view(file_text).substr(static_cast<std::size_t>(at) + l.size());
    std::size_t same = 0;
    while (same < after.size() && same < next.size() && after[same] == next[same]) ++same;
    EXPECT_EQ(after.substr(same).find_first_not_of('\0'), std::string_view::npos) << "after the line at " << at;
    lines.emplace_back(std::string(l), at);
  }
  return lines;
}

}  // namespace

// Lines shorter than, as long as, and several times longer than one read, so that lines end on and
// around the buffer's edges and the buffer grows; the unfinished last line waits for its line feed.
TEST(LineReader, HandsOutCompleteLinesAcrossBufferEdgesWithReadableBytesAfterThem) {
  plat::testing::TempDir dir;
  const fs::path file = dir.path() / "lines.jsonl";
  const std::size_t r = LineReader::kReadSize;
  std::vector<std::string> lines;
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, r - 2, r - 1, r, r + 1, std::size_t{5}, 3 * r + 7,
                          std::size_t{63}, std::size_t{64}, r - 70, std::size_t{2}}) {
    lines.push_back(std::string(len, static_cast<char>('a' + lines.size())) + "\n");
  }
  // Fill up to exactly the end of a read, then one line more.
  std::string text;
  for (const auto& l : lines) text += l;
  lines.push_back(std::string(r - text.size() % r - 1, 'z') + "\n");
  lines.push_back("last\n");
  text.clear();
  for (const auto& l : lines) text += l;
  append(file, text + "unfinished");

  auto reader = LineReader::open(file);
  ASSERT_TRUE(reader.has_value());
  const auto got = read_all(*reader, text + "unfinished");
  ASSERT_EQ(got.size(), lines.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(got[i].first, lines[i]) << i;
    EXPECT_EQ(got[i].second, at) << i;
    at += lines[i].size();
  }
  EXPECT_EQ(reader->position(), text.size());

  // The line finished later is read whole by a reader that continues at the position reached.
  append(file, " now\n");
  auto again = LineReader::open(file);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->seek(reader->position()));
  const auto rest = read_all(*again, text + "unfinished now\n");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].first, "unfinished now\n");
  EXPECT_EQ(rest[0].second, text.size());
}

// A reader of a complete file takes the bytes after the last line feed as the last line, whatever its
// length against the buffer; a file that ends in a line feed gets no empty line more.
TEST(LineReader, TakesTheUnfinishedLastLineOfACompleteFile) {
  plat::testing::TempDir dir;
  const std::size_t r = LineReader::kReadSize;
  int n = 0;
  for (const std::string& tail : {std::string("end"), std::string(r - 3, 't'), std::string(2 * r + 5, 'u'), std::string()}) {
    const fs::path file = dir.path() / ("f" + std::to_string(n++));
    const std::string text = "a\n" + std::string(r - 1, 'b') + "\n" + tail;
    append(file, text);
    auto reader = LineReader::open(file, plat::FinalLine::Take);
    ASSERT_TRUE(reader.has_value());
    const auto got = read_all(*reader, text);
    ASSERT_EQ(got.size(), tail.empty() ? 2u : 3u) << tail.size();
    if (!tail.empty()) {
      EXPECT_EQ(got[2].first, tail);
      EXPECT_EQ(got[2].second, r + 2);
    }
    EXPECT_EQ(reader->position(), text.size());
  }
}

// A reader's buffer passes to the next reader of the thread: what it held before is not seen after
// the lines of the next file.
TEST(LineReader, ABufferPassedOnShowsNothingOfTheFileReadBefore) {
  plat::testing::TempDir dir;
  const fs::path full = dir.path() / "full.jsonl", small = dir.path() / "small.jsonl";
  std::string full_text;
  for (int i = 0; i < 1000; ++i) full_text += std::string(99, 'q') + "\n";
  append(full, full_text);
  append(small, "x\n");
  for (const auto& [file, text] : {std::pair{full, full_text}, std::pair{small, std::string("x\n")}, std::pair{full, full_text}}) {
    auto reader = LineReader::open(file);
    ASSERT_TRUE(reader.has_value());
    const auto lines = read_all(*reader, text);
    std::string joined;
    for (const auto& l : lines) joined += l.first;
    EXPECT_EQ(joined, text);
  }
}
