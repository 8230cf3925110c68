#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/text/utf8.hpp"
#include "tidewright/src/ingestion/line_source.hpp"

namespace fs = std::filesystem;

// Lines that are not well-formed UTF-8 are skipped by both readers, exactly where the general
// validator says so; long lines put the faulty bytes past the vectorised blocks.
TEST(LineSource, SkipsExactlyTheLinesThatAreNotWellFormedUtf8) {
  const std::string pad(70, 'a');
  const std::vector<std::string> lines = {
      "plain ascii",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",  // two, three and four bytes
      "\xEF\xBF\xBF and \xF4\x8F\xBF\xBF",          // the highest three- and four-byte characters
      "overlong \xC0\xAF",
      "overlong \xE0\x80\xAF",
      "surrogate \xED\xA0\x80",
      "beyond U+10FFFF \xF4\x90\x80\x80",
      "not a lead \xF5\x80\x80\x80",
      "stray continuation \x80",
      pad + "cut short \xE2\x82",
      pad + "\xE2\x82 cut short inside",
      pad + pad + "valid after a long run \xC3\xA9",
      "",
  };
  const fs::path path = fs::path(testing::TempDir()) / "line_source_utf8.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  std::vector<std::string> expected;
  for (const auto& l : lines) {
    if (plat::is_valid_utf8(l)) expected.push_back(l + "\n");
  }
  ASSERT_EQ(expected.size(), 5u);

  std::vector<std::string> got;
  auto read = tw::read_new_lines(path, 0, [&](std::string_view line, std::uint64_t) { got.emplace_back(line); });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(read->end, fs::file_size(path));

  std::vector<std::string> before;
  ASSERT_TRUE(tw::read_lines_before(path, fs::file_size(path), [&](std::string_view l) { before.emplace_back(l); }));
  EXPECT_EQ(before, expected);
  fs::remove(path);
}

// A read with a line limit stops there; the next read goes on from there, and the slices together
// hand out every line once.
TEST(LineSource, ReadsInSlicesOfAtMostTheLimit) {
  const fs::path path = fs::path(testing::TempDir()) / "line_source_slices.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << "line " << i << "\n";  // 7 bytes each
  }
  std::vector<std::string> got;
  std::vector<std::uint64_t> ends;
  for (std::uint64_t from = 0;;) {
    auto read = tw::read_new_lines(
        path, from, [&](std::string_view line, std::uint64_t) { got.emplace_back(line); }, nullptr, 3);
    ASSERT_TRUE(read.has_value());
    if (!read->read) break;
    EXPECT_EQ(read->start, from);
    ends.push_back(read->end);
    if (!read->more) break;
    from = read->end;
  }
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{21, 42, 63, 70}));  // 3, 3, 3 and the last line
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), "line 9\n");

  std::vector<std::string> json;
  auto whole = tw::read_new_json_lines(path, 7, [&](simdjson::padded_string_view line, std::uint64_t) {
    json.emplace_back(line.data(), line.size());
    return true;
  }, nullptr, 1);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->more);
  EXPECT_EQ(json, std::vector<std::string>{"line 1\n"});
  fs::remove(path);
}

// A file read on from a stored offset is checked against the mark stored with it: growing keeps the
// offset; any other change of the bytes before it, or another file under the name, starts over.
TEST(LineSource, StoredMarkDecidesWhetherReadingGoesOnFromTheOffset) {
  const fs::path dir = fs::path(testing::TempDir()) / "line_source_marks";
  fs::create_directories(dir);
  const fs::path path = dir / "t.jsonl";
  const auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  };
  const std::string head(1500, 'h');  // longer than what is fingerprinted
  struct Case {
    std::string name;
    std::function<void()> change;
    std::uint64_t start;  // where the next read begins
    std::string restarted;
  };
  const std::string first = head + "\nline one\n";
  const Case cases[] = {
      {"appended", [&] { std::ofstream(path, std::ios::app) << "line two\n"; }, first.size(), ""},
      {"unchanged", [] {}, first.size(), ""},
      {"a byte before the offset changed", [&] { write(path, head + "\nline One\nline two\n"); }, 0, "was rewritten"},
      {"the first bytes changed", [&] { write(path, "H" + head.substr(1) + "\nline one\nline two\n"); }, 0,
       "was rewritten"},
      {"truncated", [&] { write(path, "x\n"); }, 0, "was rewritten"},
      // Another inode holding the bytes that were read is the file that was read (a copy restored, a
      // move to another file system): read on, and its marks take the new inode.
      {"renamed over with the same bytes",
       [&] {
         write(dir / "other", first + "line two\n");
         fs::rename(dir / "other", path);
       },
       first.size(), ""},
      {"renamed over with other bytes",
       [&] {
         write(dir / "other", head + "\nline 1!\nline two\n");
         fs::rename(dir / "other", path);
       },
       0, "was rewritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path, first);
    auto stored = tw::read_new_lines(path, 0, [](std::string_view, std::uint64_t) {});
    ASSERT_TRUE(stored && stored->mark);
    c.change();
    auto next = tw::read_new_lines(path, stored->end, [](std::string_view, std::uint64_t) {}, &*stored->mark);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->start, c.start);
    EXPECT_EQ(std::string(next->restarted.value_or("")), c.restarted);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const bool other_inode = static_cast<std::uint64_t>(st.st_ino) != stored->mark->inode;
    EXPECT_EQ(next->new_identity.has_value(), other_inode && c.restarted.empty());
  }
  // A state without marks: only a file shorter than the offset starts over.
  write(path, first + "line two\n");
  auto unmarked = tw::read_new_lines(path, first.size(), [](std::string_view, std::uint64_t) {});
  ASSERT_TRUE(unmarked.has_value());
  EXPECT_EQ(unmarked->start, first.size());
  fs::remove_all(dir);
}
