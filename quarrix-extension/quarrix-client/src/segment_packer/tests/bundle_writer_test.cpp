// The bundle byte layout: footer JSON, its 65536-byte block, entry order and both writer forms, each
// bundle checked by the independent checker and read back through the client's footer reader.

#include "quarrix-extension/quarrix-client/src/segment_packer/bundle_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/tests/bundle_checker.hpp"

namespace quarrix::client {
namespace {

using testing::check_bundle;
using testing::CheckedEntry;

// Turns a text literal into a bundle entry, so the tests can write contents whose lengths are easy
// to count.
BundleEntry entry(std::string name, std::string_view content) { return {std::move(name), OwnedBytes::from_string(content)}; }

// Binary mode keeps the bytes as they lie on disk, zero padding included. A file that cannot be
// opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the bundle through the client's own reader, a second check beside `check_bundle`. An
// unreadable footer fails the test and gives an empty table.
BundleFileTable read_back(const std::filesystem::path& path) {
  auto source = LocalFileSource::open(path);
  EXPECT_TRUE(source) << source.error().text();
  auto opened = read_bundle_footer(*source);
  EXPECT_TRUE(opened) << opened.error().text();
  return opened ? *opened->files : BundleFileTable{};
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. Dot
// files are listed too, which lets a leftover temporary show up.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BundleWriter, FooterJsonIsCompactInKeyOrderWithEscapedNames) {
  BundleFooter footer;
  // The first name needs three escapes: quote, backslash and line break. The second is a two-byte
  // UTF-8 character that must pass through unescaped.
  footer.files = {{"a\"b\\c\n", 0, 3}, {"\xc3\xbc", 3, 0}};
  // The literal is split because the raw part keeps `\"` and `\n` as two-character JSON escapes,
  // while the ordinary part needs `\xc3\xbc` turned into bytes.
  EXPECT_EQ(serialize_bundle_footer(footer),
            R"({"version":1,"footer_size":65536,"files":[{"name":"a\"b\\c\n","offset":0,"length":3},)"
            "{\"name\":\"\xc3\xbc\",\"offset\":3,\"length\":0}]}");
  EXPECT_EQ(serialize_bundle_footer(BundleFooter{}), R"({"version":1,"footer_size":65536,"files":[]})");
}

TEST(BundleWriter, EntriesSortByBytesAndLieBackToBack) {
  plat::testing::TempDir dir;
  // Given out of order on purpose. By bytes "B" comes before "a", and "a" before the longer "a.b";
  // the lengths 1, 2, 3 and 0 then put the entries at offsets 0, 1, 3 and 6.
  std::vector<BundleEntry> entries = {entry("a.b", "333"), entry("B", "1"), entry("empty", ""), entry("a", "22")};
  sort_bundle_entries(entries);
  std::vector<std::uint8_t> buffer;
  auto footer = assemble_bundle(entries, buffer);
  ASSERT_TRUE(footer) << footer.error().text();
  const std::vector<BundleFileEntry> expected = {{"B", 0, 1}, {"a", 1, 2}, {"a.b", 3, 3}, {"empty", 6, 0}};
  EXPECT_EQ(footer->files, expected);
  ASSERT_EQ(buffer.size(), 6 + kBundleFooterSize);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "122333");

  // The file form writes the same bytes.
  const auto path = dir.path() / "x.bundle";
  ASSERT_TRUE(write_bundle_file(path, entries));
  EXPECT_EQ(file_text(path), std::string(buffer.begin(), buffer.end()));
  EXPECT_EQ(check_bundle(path), (std::vector<CheckedEntry>{{"B", 0, 1}, {"a", 1, 2}, {"a.b", 3, 3}, {"empty", 6, 0}}));
  const BundleFileTable table = read_back(path);
  EXPECT_EQ(table.at("a.b"), (BundleFileRange{3, 3}));
  EXPECT_EQ(table.at("empty"), (BundleFileRange{6, 0}));
}

TEST(BundleWriter, EmptyListIsOneFooterBlock) {
  plat::testing::TempDir dir;
  const auto path = dir.path() / "empty.bundle";
  ASSERT_TRUE(write_bundle_file(path, {}));
  const std::string bytes = file_text(path);
  ASSERT_EQ(bytes.size(), kBundleFooterSize);
  const std::string json = R"({"version":1,"footer_size":65536,"files":[]})";
  EXPECT_EQ(bytes.substr(0, json.size()), json);
  // Searching from the end of the JSON and finding nothing but zero bytes shows that the rest of
  // the block is padding.
  EXPECT_EQ(bytes.find_first_not_of('\0', json.size()), std::string::npos);
  EXPECT_TRUE(check_bundle(path).empty());
  EXPECT_TRUE(read_back(path).empty());
}

TEST(BundleWriter, FooterOfExactlyTheBlockFitsAndOneByteMoreIsRefused) {
  plat::testing::TempDir dir;
  // Measures the JSON with an empty name but the final content, so the offset and length digits
  // are already counted. Each 'n' needs no escape and adds exactly one byte, so the block size
  // minus `base` is the longest name that fits.
  const std::size_t base = serialize_bundle_footer(bundle_footer_for({entry("", "abc")})).size();
  const std::string fitting(kBundleFooterSize - base, 'n');
  ASSERT_EQ(serialize_bundle_footer(bundle_footer_for({entry(fitting, "abc")})).size(), kBundleFooterSize);

  const auto path = dir.path() / "full.bundle";
  ASSERT_TRUE(write_bundle_file(path, {entry(fitting, "abc")}));
  const std::string bytes = file_text(path);
  ASSERT_EQ(bytes.size(), 3 + kBundleFooterSize);
  EXPECT_EQ(bytes.find('\0'), std::string::npos);  // the JSON fills the block
  EXPECT_EQ(check_bundle(path), (std::vector<CheckedEntry>{{fitting, 0, 3}}));
  EXPECT_EQ(read_back(path).at(fitting), (BundleFileRange{0, 3}));

  // One byte more: refused by both forms; the earlier output stays and no temporary is left.
  const std::vector<BundleEntry> too_long = {entry(fitting + "n", "abc")};
  const std::string message = "footer JSON (65537 bytes) exceeds max footer size (65536 bytes)";
  // The 9 is a marker: a refused call must leave the caller's buffer as it was.
  std::vector<std::uint8_t> buffer = {9};
  auto in_buffer = assemble_bundle(too_long, buffer);
  ASSERT_FALSE(in_buffer);
  EXPECT_EQ(in_buffer.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(in_buffer.error().text(), message);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>{9});
  // Writes to the path that already holds the full bundle, so the checks below can tell whether a
  // refusal touches it.
  auto in_file = write_bundle_file(path, too_long);
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error().text(), message);
  EXPECT_EQ(file_text(path), bytes);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"full.bundle"});
}

TEST(BundleWriter, FileFormReplacesAnEarlierOutputAndFailsWithoutAFolder) {
  plat::testing::TempDir dir;
  const auto path = dir.path() / "out.bundle";
  {
    std::ofstream old(path, std::ios::binary);
    // Longer than the 65538 bytes that replace it, so old bytes left at the end would show in the
    // file size.
    old << std::string(200000, 'x');
  }
  ASSERT_TRUE(write_bundle_file(path, {entry("meta.json", "{}")}));
  EXPECT_EQ(file_text(path).size(), 2 + kBundleFooterSize);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.bundle"});

  // The folder "no" does not exist, and the writer reports that instead of making it.
  auto missing = write_bundle_file(dir.path() / "no" / "out.bundle", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace quarrix::client
