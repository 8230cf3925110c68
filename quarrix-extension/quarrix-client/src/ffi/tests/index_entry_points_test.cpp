// The copy without keys, the segment listing and the statistics through their C entry points, over
// indexes written by the hot writer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/arrow/builders.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;
namespace fs = std::filesystem;
using plat::testing::TempDir;

// Turns a null slot into empty text, so the result can be streamed into a failure message even
// when no error was recorded.
std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "" : text;
}

// Builds rows first to first + count - 1. rows(5, 10) gives "id-5" to "id-14" with n from 2 to 11;
// the offset of 3 makes n negative in the first three rows, so the minimum in the statistics is a
// signed value.
arrow::RecordBatchPtr rows(std::int64_t first, std::int64_t count) {
  arrow::StringBuilder id;
  arrow::NumericBuilder<std::int64_t> n(arrow::int64());
  for (std::int64_t r = first; r < first + count; ++r) {
    id.append("id-" + std::to_string(r));
    n.append(r - 3);
  }
  auto schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("n", arrow::int64())});
  return arrow::RecordBatch::make(schema, {id.finish().value(), n.finish().value()}).value();
}

// An index of ids "id-0" .. "id-14" (raw strings) and n = row - 3: rows 0..4 in one segment, 5..14 in a second.
void write_index(const fs::path& folder) {
  HotWriterConfig config;
  config.arena_bytes = 15'000'000;
  // The one-row batch supplies the schema and is not written.
  auto writer = QuarrixHotWriter::create_in_dir(folder, *rows(0, 1)->schema(), config).value();
  ASSERT_TRUE(writer->write(*rows(0, 5)));
  // Committing after each write puts the two batches into separate segments, which the listing
  // test relies on.
  ASSERT_TRUE(writer->commit());
  ASSERT_TRUE(writer->write(*rows(5, 10)));
  ASSERT_TRUE(writer->commit());
}

// Copies the text before freeing it, so the pointer passed in must not be used afterwards.
std::string take(char* text) {
  std::string out = text == nullptr ? "" : text;
  quarrix_free_string(text);
  return out;
}

// `json` followed by blanks up to `size` bytes.
std::string padded(std::string json, std::size_t size) {
  // Blanks after a JSON value are legal, so the text grows without changing its meaning. A size
  // below the text's length would cut it instead.
  json.resize(size, ' ');
  return json;
}

TEST(IndexEntryPoints, CloneKeyList) {
  TempDir dir;
  const fs::path source = dir / "src";
  write_index(source);
  constexpr std::size_t kLimit = 16'777'216;

  // A list of exactly the limit is accepted. The return value is the number of rows copied: 15
  // less the 3 listed keys is 12.
  const std::string at_limit = padded(R"(["id-7","id-8","id-9"])", kLimit);
  EXPECT_EQ(quarrix_clone_index_without_keys(source.c_str(), (dir / "a").c_str(), "id", at_limit.c_str()), 12)
      << last_error();

  // One byte over the limit. The padded list is itself valid, so the size is the reason for the
  // refusal, and no destination folder may be left behind.
  const std::string over = padded("[]", kLimit + 1);
  EXPECT_EQ(quarrix_clone_index_without_keys(source.c_str(), (dir / "b").c_str(), "id", over.c_str()), -1);
  EXPECT_EQ(last_error(), "replacement keys exceed byte limit");
  EXPECT_FALSE(fs::exists(dir / "b"));
  // Every argument is converted before the size is looked at.
  EXPECT_EQ(quarrix_clone_index_without_keys(source.c_str(), (dir / "b").c_str(), nullptr, over.c_str()), -1);
  EXPECT_EQ(last_error(), "null pointer");

  // Every parse failure here gives the same fixed text, without the position that
  // parse_json_string_list reports.
  for (const char* bad : {"[1]", "{}", "", "[] ,", "[][]", "[] 5", "[\"a\"", "\"a\""}) {
    EXPECT_EQ(quarrix_clone_index_without_keys(source.c_str(), (dir / "b").c_str(), "id", bad), -1) << bad;
    EXPECT_EQ(last_error(), "invalid replacement key list") << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "b"));
  // The destination is still absent after the refusals, so this call can create it. An empty key
  // list drops nothing and all 15 rows are copied.
  EXPECT_EQ(quarrix_clone_index_without_keys(source.c_str(), (dir / "b").c_str(), "id", "[]\r\n\t "), 15) << last_error();
  // The copy's own refusals come through unchanged.
  EXPECT_EQ(quarrix_clone_index_without_keys(source.c_str(), (dir / "c").c_str(), "n", "[]"), -1);
  EXPECT_EQ(last_error(), "replacement key must be an exact indexed string field");
}

TEST(IndexEntryPoints, SegmentListing) {
  TempDir dir;
  write_index(dir / "src");
  // The key "absent" matches no row and is not an error, so 15 - 3 = 12 rows remain.
  ASSERT_EQ(quarrix_clone_index_without_keys((dir / "src").c_str(), (dir / "copy").c_str(), "id",
                                             R"(["id-7","id-8","id-9","absent"])"),
            12)
      << last_error();
  // Segment ids are not known in advance, so they are read from the copy and built into the
  // expected JSON.
  const auto metas = list_segment_metas(dir / "copy").value();
  ASSERT_EQ(metas.size(), 2u);

  char* json = nullptr;
  EXPECT_EQ(quarrix_list_segments((dir / "copy").c_str(), &json), 2) << last_error();
  // In meta.json order: the segment of 5 rows keeps them all, the one of 10 lost 3.
  std::string expected = "[";
  for (const SegmentMeta& meta : metas) {
    // max_doc still counts deleted rows, so it tells the segments apart by their original sizes of
    // 5 and 10, while num_docs must show the live 5 and 7.
    ASSERT_TRUE(meta.max_doc() == 5 || meta.max_doc() == 10);
    expected += std::string(expected.size() > 1 ? "," : "") + R"({"num_docs":)" + (meta.max_doc() == 5 ? "5" : "7") +
                R"(,"segment_id":")" + meta.id().uuid_string() + R"("})";
  }
  EXPECT_EQ(take(json), expected + "]");

  {
    HotWriterConfig config;
    config.arena_bytes = 15'000'000;
    auto empty = QuarrixHotWriter::create_in_dir(dir / "empty", *rows(0, 1)->schema(), config);
    ASSERT_TRUE(empty);
    // A commit with no rows written leaves an index without segments. The listing then returns 0,
    // which is a valid count; failure is -1.
    ASSERT_TRUE((*empty)->commit());
  }
  json = nullptr;
  EXPECT_EQ(quarrix_list_segments((dir / "empty").c_str(), &json), 0) << last_error();
  EXPECT_EQ(take(json), "[]");

  // Reset to null so the check below can show that a failed call hands out no text.
  json = nullptr;
  EXPECT_EQ(quarrix_list_segments((dir / "missing").c_str(), &json), -1);
  EXPECT_EQ(last_error().rfind("io: open index: ", 0), 0u) << last_error();
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(quarrix_list_segments(nullptr, nullptr), -1);
  EXPECT_EQ(last_error(), "out_json is null");
}

TEST(IndexEntryPoints, StatisticsAndTheCloneEvictingItsDestination) {
  TempDir dir;
  write_index(dir / "src");
  const fs::path copy = dir / "copy";
  // Rows 1 to 13 remain, so n runs from -2 to 10. Ids compare as text, which makes "id-9" the
  // maximum, above "id-13".
  ASSERT_EQ(quarrix_clone_index_without_keys((dir / "src").c_str(), copy.c_str(), "id", R"(["id-0","id-14"])"), 13);

  char* json = nullptr;
  ASSERT_EQ(quarrix_index_stats(copy.c_str(), &json), 0) << last_error();
  EXPECT_EQ(take(json), R"({"row_count":13,"columns":[{"column":"id","min":"id-1","max":"id-9"},)"
                        R"({"column":"n","min":"-2","max":"10"}]})");

  // The same destination written again: the statistics show the new copy, not the cached one.
  // The cached reader's reload watcher may touch its lock file in the folder while it is removed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    fs::remove_all(copy, ec);
    if (!ec) break;
  }
  // Dropping just "id-9" gives different figures from the first copy: 14 rows, "id-0" to "id-8" in
  // text order, n from -3 to 11. Statistics from a stale cached reader would still say 13.
  ASSERT_EQ(quarrix_clone_index_without_keys((dir / "src").c_str(), copy.c_str(), "id", R"(["id-9"])"), 14);
  json = nullptr;
  ASSERT_EQ(quarrix_index_stats_with_options(copy.c_str(), &json, nullptr), 0) << last_error();
  EXPECT_EQ(take(json), R"({"row_count":14,"columns":[{"column":"id","min":"id-0","max":"id-8"},)"
                        R"({"column":"n","min":"-3","max":"11"}]})");

  // With both arguments null the output pointer is reported; once that is valid, the null path is.
  EXPECT_EQ(quarrix_index_stats(nullptr, nullptr), -1);
  EXPECT_EQ(last_error(), "out_json is null");
  json = nullptr;
  EXPECT_EQ(quarrix_index_stats(nullptr, &json), -1);
  EXPECT_EQ(last_error(), "null pointer");
  EXPECT_EQ(json, nullptr);
}

}  // namespace
}  // namespace quarrix::client
