/*
 * Checks how read_bundle_footer accepts or rejects the block at the end of a bundle. The first
 * test has the packer craft one bundle per named kind, opens it as a local file and compares
 * either the resulting file table or the error text. The second replaces the file with a
 * FaultySource to see how read errors and short buffers come back. Both expect failures as error
 * values with fixed wording, so a change of wording in the parser has to be matched here.
 */
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/faulty_source.hpp"

namespace quarrix::client {
namespace {

// One crafted bundle and its expected outcome; `kind` is passed to the packer and also names the
// file.
struct FooterCase {
  std::string kind;
  // On success: the range of "a.txt" (nullopt when the table is empty). On failure: the message's start
  // and, when not empty, a text the message must also contain.
  std::optional<BundleFileRange> a_txt;
  // Empty means that the footer must be accepted; this field alone selects the branch taken in the
  // loop.
  std::string error_prefix;
  std::string error_part;
};

TEST(ReadBundleFooter, CraftedFooters) {
  // The crafted bundles with data hold 12 bytes before the 65536-byte footer block, which gives
  // the 65548 in the range errors below. An entry must lie within the bundle, and an offset plus
  // length that overflows has to be caught as well instead of wrapping to a small end.
  const BundleFileRange whole{0, 12};
  const std::vector<FooterCase> cases = {
      {"good", whole, "", ""},
      {"footer_only", std::nullopt, "", ""},  // exactly 65536 bytes: all footer
      {"no_zero_byte", whole, "", ""},        // JSON filling the whole block
      {"trailing_space", whole, "", ""},
      {"after_zero", whole, "", ""},  // everything after the first zero byte is ignored
      {"extra_key", whole, "", ""},
      {"odd_footer_size", whole, "", ""},
      {"repeated_name", BundleFileRange{6, 6}, "", ""},  // the later entry wins
      {"array_footer", whole, "", ""},
      {"too_small", std::nullopt, "bundle too small (65535 bytes), need at least 65536 for footer", ""},
      {"trailing_text", std::nullopt, "invalid footer: trailing characters at line 1 column", ""},
      {"version_2", std::nullopt, "unsupported bundle version: 2", ""},
      {"short_array", std::nullopt,
       "invalid footer: invalid length 2, expected struct BundleFooter with 3 elements at line 1 column", ""},
      {"short_entry_array", std::nullopt,
       "invalid footer: invalid length 2, expected struct BundleFileEntry with 3 elements at line 1 column", ""},
      {"duplicate_key", std::nullopt, "invalid footer: duplicate field `version` at line 1 column", ""},
      {"missing_files", std::nullopt, "invalid footer: missing field `files` at line 1 column", ""},
      {"negative_offset", std::nullopt, "invalid footer: invalid value: integer `-1`, expected u64", ""},
      {"not_json", std::nullopt, "invalid footer: ", " at line 1 column"},
      {"past_end", std::nullopt, "invalid footer: file \"a.txt\"", "outside the bundle of 65548 bytes"},
      {"overflow", std::nullopt, "invalid footer: file \"a.txt\"", "outside the bundle of 65548 bytes"},
  };
  plat::testing::TempDir dir;
  for (const FooterCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto path = dir / (c.kind + ".bundle");
    testing::craft_bundle(c.kind, path);
    auto source = LocalFileSource::open(path);
    ASSERT_TRUE(source);
    auto opened = read_bundle_footer(*source);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidData);
      // Comparing just the start leaves out the column number, which depends on the exact JSON
      // text. An empty error_part is found at position 0, so the second check then passes by
      // itself.
      EXPECT_EQ(opened.error().message().substr(0, c.error_prefix.size()), c.error_prefix)
          << opened.error().message();
      EXPECT_NE(opened.error().message().find(c.error_part), std::string::npos) << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    // The result must hold the very source passed in, since file reads go through it later; this
    // compares pointers, not contents.
    EXPECT_EQ(opened->source, *source);
    if (!c.a_txt) {
      EXPECT_TRUE(opened->files->empty());
      continue;
    }
    // One entry is expected for repeated_name too: the second a.txt replaces the first instead of
    // adding to it.
    ASSERT_EQ(opened->files->size(), 1u);
    EXPECT_EQ(opened->files->at("a.txt"), *c.a_txt);
  }
}

TEST(ReadBundleFooter, SourceFaults) {
  using testing::FaultySource;
  // A length of 70000 is above the 65536 minimum, so the size check passes and the fault in
  // read_range is what gets tested.
  auto failed = read_bundle_footer(std::make_shared<FaultySource>(70000, FaultySource::Fault::ReadError));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection reset");  // unchanged

  auto short_block = read_bundle_footer(std::make_shared<FaultySource>(70000, FaultySource::Fault::ShortBuffer));
  ASSERT_FALSE(short_block);
  EXPECT_EQ(short_block.error().kind(), IoErrorKind::InvalidData);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(short_block.error().message().rfind("invalid footer: ", 0), 0u);
}

}  // namespace
}  // namespace quarrix::client
