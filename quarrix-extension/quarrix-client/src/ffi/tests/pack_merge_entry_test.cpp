// Segment packing and the local index merge through their C entry points: argument checks in order,
// the texts of their failures, bundles read back by an independent checker and by the bundle reader,
// merged folders and the index cache entries the calls drop; a hot-writer index with a JSON field merged.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_stream.hpp"

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/tests/bundle_checker.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using testing::ScanDoc;

std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<none>" : text;
}

std::vector<ScanDoc> docs(const std::string& prefix, int n) {
  std::vector<ScanDoc> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), static_cast<std::uint64_t>(i), "body"});
  return out;
}

// The 32-digit ids of the index's segments, in meta.json order.
std::vector<std::string> segment_ids(const fs::path& folder) {
  auto metas = list_segment_metas(folder);
  EXPECT_TRUE(metas);
  std::vector<std::string> out;
  if (metas) {
    for (const auto& m : *metas) out.push_back(m.id().uuid_string());
  }
  return out;
}

IndexMeta meta_of_bundle(const fs::path& bundle) {
  auto source = LocalFileSource::open(bundle);
  EXPECT_TRUE(source);
  auto opened = read_bundle_footer(*source);
  EXPECT_TRUE(opened) << opened.error().text();
  auto managed = ManagedDirectory::wrap(std::make_unique<BundleDirectory>(std::move(*opened)));
  EXPECT_TRUE(managed);
  auto meta = load_index_meta(*managed, SegmentMetaInventory());
  EXPECT_TRUE(meta) << meta.error().text();
  return *meta;
}

class PackMergeEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    quarrix_index_cache_clear();
    // a: two segments, the second with 2 of 5 documents deleted (8 alive); b: one segment of 3.
    testing::write_scan_index(path("idx-a"), {{docs("a", 5), {}}, {docs("a", 5), {1, 3}}});
    testing::write_scan_index(path("idx-b"), {{docs("b", 3), {}}});
  }
  void TearDown() override { quarrix_index_cache_clear(); }

  fs::path path(const std::string& name) const { return tmp_.path() / name; }
  std::string text(const std::string& name) const { return path(name).string(); }

  plat::testing::TempDir tmp_;
};

TEST_F(PackMergeEntries, PackArgumentsAndLookupFailures) {
  const std::string a = text("idx-a");
  const std::string id = segment_ids(path("idx-a")).at(0);
  const std::string out = text("out.bundle");
  const std::string missing = text("missing");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string hyphenated = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                                 id.substr(16, 4) + "-" + id.substr(20);
  struct Case {
    const char* index;
    const char* segment;
    const char* output;
    std::string error;  // a prefix of the last error
  } cases[] = {
      {nullptr, nullptr, nullptr, "null pointer"},
      {a.c_str(), nullptr, "\xff", "null pointer"},  // the segment id is read before the output
      {a.c_str(), id.c_str(), "\xff", "invalid UTF-8: "},
      {"\xc3", id.c_str(), out.c_str(), "invalid UTF-8: "},
      {missing.c_str(), id.c_str(), out.c_str(), "io: open index: "},
      {a.c_str(), hyphenated.c_str(), out.c_str(), "index not found: segment '" + hyphenated + "' not found in index"},
      {a.c_str(), upper.c_str(), out.c_str(), "index not found: segment '" + upper + "' not found in index"},
      {a.c_str(), "", out.c_str(), "index not found: segment '' not found in index"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarrix_pack_segment(c.index, c.segment, c.output), -1) << c.error;
    EXPECT_TRUE(last_error().starts_with(c.error)) << last_error();
    if (c.error.starts_with("index not found")) {
      EXPECT_EQ(last_error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(out));

  // A segment listed in meta.json whose files are gone: the old output stays as it was.
  const fs::path c = path("idx-c");
  testing::write_scan_index(c, {{docs("c", 2), {}}});
  const std::string c_id = segment_ids(c).at(0);
  for (const auto& entry : fs::directory_iterator(c)) {
    if (entry.path().filename().string().starts_with(c_id)) fs::remove(entry.path());
  }
  std::ofstream(out) << "old";
  EXPECT_EQ(quarrix_pack_segment(c.c_str(), c_id.c_str(), out.c_str()), -1);
  EXPECT_EQ(last_error(), "io: no files found for segment " + c_id + " in " + c.string());
  std::string kept;
  std::ifstream(out) >> kept;
  EXPECT_EQ(kept, "old");

  // Success clears the slot a failure left.
  ASSERT_EQ(quarrix_pack_segment(a.c_str(), id.c_str(), out.c_str()), 0) << last_error();
  EXPECT_EQ(quarrix_last_error(), nullptr);
}

TEST_F(PackMergeEntries, PackedSegmentReadsBackAsAnIndexOfOneSegment) {
  const std::vector<std::string> ids = segment_ids(path("idx-a"));
  ASSERT_EQ(ids.size(), 2U);
  const fs::path out = path("seg.bundle");
  std::ofstream(out) << std::string(200000, 'x');  // a longer old output is replaced whole
  ASSERT_EQ(quarrix_pack_segment(text("idx-a").c_str(), ids[1].c_str(), out.c_str()), 0) << last_error();

  const auto checked = testing::check_bundle(out);
  ASSERT_FALSE(checked.empty());
  bool has_meta = false;
  for (const auto& e : checked) {
    if (e.name == "meta.json") {
      has_meta = true;
    } else {
      EXPECT_TRUE(e.name.starts_with(ids[1])) << e.name;  // nothing of the other segment
    }
  }
  EXPECT_TRUE(has_meta);
  EXPECT_EQ(checked.back().offset + checked.back().length + 65536, fs::file_size(out));

  const IndexMeta meta = meta_of_bundle(out);
  EXPECT_EQ(meta.opstamp, 0U);
  ASSERT_EQ(meta.segments.size(), 1U);
  EXPECT_EQ(meta.segments[0].id().uuid_string(), ids[1]);
  EXPECT_EQ(meta.segments[0].max_doc(), 5U);
  EXPECT_EQ(meta.segments[0].num_deleted_docs(), 2U);  // its delete file comes along
  EXPECT_EQ(meta.schema.fields().size(), 3U);

  // A bundle cached at the output path is dropped when the output is written again.
  ASSERT_EQ(quarrix_warmup_no_options(out.c_str()), 0) << last_error();
  ASSERT_EQ(index_cache_global().size(), 1U);
  ASSERT_EQ(quarrix_pack_segment(text("idx-a").c_str(), ids[0].c_str(), out.c_str()), 0) << last_error();
  EXPECT_EQ(index_cache_global().size(), 0U);
  EXPECT_EQ(meta_of_bundle(out).segments.at(0).max_doc(), 5U);
  EXPECT_EQ(meta_of_bundle(out).segments.at(0).num_deleted_docs(), 0U);
}

TEST_F(PackMergeEntries, MergeArgumentFailuresInCheckOrder) {
  const std::string a = text("idx-a");
  const std::string out = text("merged");
  const char* good[] = {a.c_str()};
  const char* null_second[] = {a.c_str(), nullptr};
  const char* bad_utf8[] = {a.c_str(), "\xff\xfe"};
  const std::string missing = text("missing");
  const char* absent[] = {missing.c_str()};
  const char* remote[] = {"s3://bkt/x.bundle"};
  const std::string bundle = text("a.bundle");
  std::ofstream(bundle) << "not an index folder";
  const char* bundle_source[] = {bundle.c_str()};
  struct Case {
    const char* const* sources;
    int32_t count;
    const char* output;
    std::string error;  // a prefix of the last error
  } cases[] = {
      {nullptr, 0, nullptr, "source_paths is null"},
      {good, 0, nullptr, "source_count must be > 0, got 0"},
      {good, -3, out.c_str(), "source_count must be > 0, got -3"},
      {null_second, 2, nullptr, "null pointer"},  // the output is read before the sources
      {null_second, 2, out.c_str(), "null pointer"},
      {bad_utf8, 2, out.c_str(), "invalid UTF-8: "},
      {absent, 1, out.c_str(), "failed to open index at '" + missing + "': Failed to open the directory: '"},
      {remote, 1, out.c_str(), "failed to open index at 's3://bkt/x.bundle': "},
      {bundle_source, 1, out.c_str(), "failed to open index at '" + bundle + "': "},
      {good, 1, a.c_str(), "merge output '" + a + "' "},
  };
  for (const Case& c : cases) {
    char* json = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(quarrix_merge_indices_no_options(c.sources, c.count, c.output, &json), -1) << c.error;
    EXPECT_TRUE(last_error().starts_with(c.error)) << c.error << " / " << last_error();
    EXPECT_EQ(json, reinterpret_cast<char*>(0x1));  // not written on failure
  }
  EXPECT_FALSE(fs::exists(out));
  // The S3 form checks the same arguments the same way, options or not.
  EXPECT_EQ(quarrix_merge_indices(nullptr, 1, out.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(last_error(), "source_paths is null");
  EXPECT_EQ(quarrix_merge_indices(good, 0, out.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(last_error(), "source_count must be > 0, got 0");
}

TEST_F(PackMergeEntries, LocalMergeHandsOutStatisticsAndDropsCachedIndexes) {
  const std::string a = text("idx-a");
  const std::string b = text("idx-b");
  const std::vector<std::string> source_ids = [&] {
    auto ids = segment_ids(path("idx-a"));
    for (auto& id : segment_ids(path("idx-b"))) ids.push_back(id);
    return ids;
  }();
  ASSERT_EQ(quarrix_warmup_no_options(a.c_str()), 0) << last_error();
  ASSERT_EQ(quarrix_warmup_no_options(b.c_str()), 0) << last_error();
  ASSERT_EQ(index_cache_global().size(), 2U);

  const char* sources[] = {a.c_str(), b.c_str()};
  const fs::path out = path("deep/er/merged");  // missing parents are made
  char* json = nullptr;
  ASSERT_EQ(quarrix_merge_indices_no_options(sources, 2, out.c_str(), &json), 0) << last_error();
  EXPECT_EQ(quarrix_last_error(), nullptr);
  ASSERT_NE(json, nullptr);
  const std::string stats = json;
  quarrix_free_string(json);
  EXPECT_TRUE(stats.starts_with(R"({"row_count":11,)")) << stats;  // deleted documents are not carried over
  EXPECT_EQ(index_cache_global().size(), 0U);

  auto mmap_meta = [&](const fs::path& folder) {
    auto index = open_index_folder(folder);
    EXPECT_TRUE(index) << index.error().text();
    return load_index_meta(index->directory(), SegmentMetaInventory());
  };
  auto meta = mmap_meta(out);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->opstamp, 0U);
  ASSERT_EQ(meta->segments.size(), 1U);
  EXPECT_EQ(meta->segments[0].max_doc(), 11U);
  EXPECT_FALSE(meta->segments[0].deletes());
  EXPECT_EQ(meta->payload, "Segments Merge: [" + source_ids[0] + " " + source_ids[1] + " " + source_ids[2] + "]");
  for (const auto& entry : fs::directory_iterator(out.parent_path())) {
    EXPECT_EQ(entry.path(), out) << "left behind: " << entry.path();
  }

  // A null out_json: the merge still runs and nothing is handed out; a filled output is refused.
  const fs::path second = path("second");
  ASSERT_EQ(quarrix_merge_indices_no_options(sources, 2, second.c_str(), nullptr), 0) << last_error();
  EXPECT_TRUE(fs::exists(second / "meta.json"));
  EXPECT_EQ(quarrix_merge_indices_no_options(sources, 2, second.c_str(), nullptr), -1);
  EXPECT_TRUE(last_error().starts_with("merge output '")) << last_error();
}

// A source whose store blocks the merge would copy as they are, four bytes of them changed: the merge
// fails naming the segment, leaves no output and leaves the source as it was.
TEST_F(PackMergeEntries, MergeOfADamagedStoreFailsAndLeavesNoOutput) {
  std::vector<ScanDoc> many;
  for (int i = 0; i < 400; ++i) many.push_back({"d" + std::to_string(i), static_cast<std::uint64_t>(i), std::string(300, 'a' + i % 26)});
  const fs::path source = path("idx-damaged");
  testing::write_scan_index(source, {{many, {}}});
  const std::string id = segment_ids(source).at(0);
  const fs::path store = source / (id + ".store");
  {
    std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(store) / 3));
    file.put('\x5A').put('\x5A').put('\x5A').put('\x5A');
  }
  const std::string text_source = source.string();
  const char* sources[] = {text_source.c_str()};
  const fs::path out = path("merged-damaged");
  char* json = nullptr;
  EXPECT_EQ(quarrix_merge_indices_no_options(sources, 1, out.c_str(), &json), -1);
  EXPECT_EQ(json, nullptr);
  EXPECT_NE(last_error().find(id), std::string::npos) << last_error();
  EXPECT_FALSE(fs::exists(out));
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("merged-damaged"), std::string::npos) << "left behind: " << entry.path();
  }
  EXPECT_EQ(segment_ids(source), std::vector<std::string>{id});
  EXPECT_TRUE(fs::exists(store));
}

// ---- an index with a JSON field ----

// Row r's struct column as JSON text: text under nested objects and in arrays (words repeated within
// a value), numbers, booleans, and a number every row shares.
std::string json_row(int r) {
  const std::string title = r % 3 == 0 ? "red sky red" : "grey sky";
  const std::string tags = r % 2 == 0 ? R"(["red","w)" + std::to_string(r % 4) + R"(","red"])" : R"(["blue"])";
  const std::string word = r % 4 == 0 ? "fox jumps fox" : "calm";
  return R"({"title":")" + title + R"(","n":)" + std::to_string(r % 7) + R"(,"ok":)" + (r % 2 == 0 ? "true" : "false") +
         R"(,"same":7,"tags":)" + tags + R"(,"meta":{"deep":{"word":")" + word + R"(","f":)" + std::to_string(r % 4) +
         R"(.5}},"items":[{"a":"x y x"},{"a":"x","b":)" + std::to_string(r) + "}]}";
}

// Ids and JSON texts of rows first .. first + count - 1, the JSON column as the extension hands it over.
plat::arrow::RecordBatchPtr json_rows(int first, int count) {
  namespace arrow = plat::arrow;
  arrow::StringBuilder id;
  arrow::StringBuilder obj;
  for (int r = first; r < first + count; ++r) {
    id.append("r" + std::to_string(r));
    obj.append(json_row(r));
  }
  auto schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("obj", arrow::utf8())});
  return arrow::RecordBatch::make(schema, {id.finish().value(), obj.finish().value()}).value();
}

// The rows a stream holds: "id" with the other columns' texts, sorted.
std::vector<std::string> rows_of(ArrowArrayStream* stream) {
  std::vector<std::string> out;
  auto reader = plat::arrow::CStreamReader::open(stream);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().chain());
  if (!reader) return out;
  for (;;) {
    auto batch = reader->next();
    EXPECT_TRUE(batch) << (batch ? "" : batch.error().chain());
    if (!batch || *batch == nullptr) break;
    for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      std::string row;
      for (const auto& column : (*batch)->columns()) row += std::string(column.string_value(r)) + "|";
      out.push_back(std::move(row));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A hot-writer index whose struct column became a JSON field (text with positions), committed as
// segments of 300, 9 and 140 rows, so a value's postings fill blocks in one segment and not in
// another; merged alone through the entry point, it keeps its documents and its search hits.
TEST(MergeEntry, HotWriterIndexWithAJsonFieldMergesWithItsDocumentsAndHits) {
  namespace arrow = plat::arrow;
  quarrix_index_cache_clear();
  plat::testing::TempDir tmp;
  const fs::path source = tmp.path() / "hot";
  const fs::path merged = tmp.path() / "merged";
  {
    const auto deep = arrow::struct_({arrow::Field("word", arrow::utf8()), arrow::Field("f", arrow::float64())});
    const auto item = arrow::struct_({arrow::Field("a", arrow::utf8()), arrow::Field("b", arrow::int64())});
    const auto obj = arrow::struct_(
        {arrow::Field("title", arrow::utf8()), arrow::Field("n", arrow::int64()), arrow::Field("ok", arrow::boolean()),
         arrow::Field("same", arrow::int64()), arrow::Field("tags", arrow::list(arrow::utf8())),
         arrow::Field("meta", arrow::struct_({arrow::Field("deep", deep)})), arrow::Field("items", arrow::list(item))});
    const auto schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("obj", obj)});
    HotWriterConfig config;
    config.arena_bytes = 15'000'000;
    auto hot = QuarrixHotWriter::create_in_dir(source, *schema, config);
    ASSERT_TRUE(hot) << hot.error().text();
    int first = 0;
    for (const int count : {300, 9, 140}) {
      auto written = (*hot)->write(*json_rows(first, count));
      ASSERT_TRUE(written) << written.error().text();
      auto committed = (*hot)->commit();
      ASSERT_TRUE(committed && !committed->empty()) << (committed ? "nothing committed" : committed.error().text());
      first += count;
    }
  }
  ASSERT_EQ(segment_ids(source).size(), 3U);

  const std::string source_text = source.string();
  const char* sources[] = {source_text.c_str()};
  ASSERT_EQ(quarrix_merge_indices_no_options(sources, 1, merged.c_str(), nullptr), 0) << last_error();
  ASSERT_EQ(segment_ids(merged).size(), 1U);

  auto scan = [](const fs::path& index) {
    ArrowArrayStream stream{};
    EXPECT_EQ(quarrix_scan_stream_no_options(index.c_str(), R"({"filters":[]})", R"(["id","obj"])", &stream), 0)
        << last_error();
    return rows_of(&stream);
  };
  const auto documents = scan(source);
  ASSERT_EQ(documents.size(), 449U);
  EXPECT_EQ(scan(merged), documents);

  // Each query with the number of rows it matches.
  const std::pair<const char*, std::function<bool(int)>> queries[] = {
      {"obj.title:red", [](int r) { return r % 3 == 0; }},
      {"obj.tags:red", [](int r) { return r % 2 == 0; }},
      {"obj.meta.deep.word:fox", [](int r) { return r % 4 == 0; }},
      {"obj.meta.deep.word:\"jumps fox\"", [](int r) { return r % 4 == 0; }},
      {"obj.title:\"sky red\"", [](int r) { return r % 3 == 0; }},
      {"obj.items.a:\"y x\"", [](int) { return true; }},
      {"obj.n:3", [](int r) { return r % 7 == 3; }},
      {"obj.ok:true", [](int r) { return r % 2 == 0; }},
      {"obj.same:7", [](int) { return true; }},
      {"obj.meta.deep.f:2.5", [](int r) { return r % 4 == 2; }},
      {"obj.items.b:305", [](int r) { return r == 305; }},
  };
  auto search = [](const fs::path& index, const char* query) {
    ArrowArrayStream stream{};
    EXPECT_EQ(quarrix_search_stream_no_options(index.c_str(), query, R"(["id"])", -1, &stream), 0) << last_error();
    return rows_of(&stream);
  };
  for (const auto& [query, matches] : queries) {
    std::vector<std::string> expected;
    for (int r = 0; r < 449; ++r) {
      if (matches(r)) expected.push_back("r" + std::to_string(r) + "|");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(search(source, query), expected) << query;
    EXPECT_EQ(search(merged, query), expected) << query;
  }
  quarrix_index_cache_clear();
}

}  // namespace
}  // namespace quarrix::client

namespace quarrix::client {
namespace {

// The row count at the start of a statistics JSON text, or -1.
std::int64_t row_count_of(const char* json) {
  const std::string text = json == nullptr ? "" : json;
  const std::string key = R"({"row_count":)";
  if (!text.starts_with(key)) return -1;
  return std::stoll(text.substr(key.size()));
}

// A merge, the statistics and a pack of an index whose writer meanwhile commits, merges segments and
// removes the files nothing names any more: every call succeeds with one committed state of the index
// (a count the writer committed), or the pack finds its segment merged away and says so.
TEST(LiveIndexReaders, MergeStatisticsAndPackSeeOneCommittedState) {
  plat::testing::TempDir dir;
  const fs::path live = dir / "live";
  testing::write_scan_index(live, {{docs("s", 10), {}}});
  auto index = open_index_folder(live);
  ASSERT_TRUE(index) << index.error().text();
  auto writer = IndexWriter::create(*index);
  ASSERT_TRUE(writer) << writer.error().text();
  // Segments merged as soon as there are two, so that files go away all the time.
  auto eager = std::make_shared<LogMergePolicy>();
  eager->min_num_segments = 2;
  (*writer)->set_merge_policy(eager);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{10};
  std::thread committer([&] {
    std::uint64_t n = 0;
    while (!stop) {
      for (int i = 0; i < 20; ++i, ++n) {
        (*writer)->add_document({{0, OwnedValue("w" + std::to_string(n))}, {1, OwnedValue(n)}, {2, OwnedValue(std::string("body"))}});
      }
      if (!(*writer)->commit()) return;
      committed += 20;
    }
  });
  const auto one_committed_count = [&](std::int64_t count, std::int64_t low, const char* what) {
    EXPECT_GE(count, low) << what;
    EXPECT_LE(count, committed.load() + 20) << what;  // a commit may land before its count is raised
    EXPECT_EQ((count - 10) % 20, 0) << what << " " << count;
  };
  int packed = 0;
  for (int i = 0; i < 40; ++i) {
    const std::int64_t low = committed.load();
    const std::string out = (dir / ("merged" + std::to_string(i))).string();
    const char* sources[] = {live.c_str()};
    char* json = nullptr;
    ASSERT_EQ(quarrix_merge_indices_no_options(sources, 1, out.c_str(), &json), 0) << last_error();
    one_committed_count(row_count_of(json), low, "merge");
    quarrix_free_string(json);

    quarrix_index_cache_drop(live.c_str());
    json = nullptr;
    ASSERT_EQ(quarrix_index_stats(live.c_str(), &json), 0) << last_error();
    one_committed_count(row_count_of(json), low, "statistics");
    quarrix_free_string(json);

    const auto ids = segment_ids(live);
    ASSERT_FALSE(ids.empty());
    const std::string bundle = (dir / ("segment" + std::to_string(i) + ".bundle")).string();
    if (quarrix_pack_segment(live.c_str(), ids.back().c_str(), bundle.c_str()) == 0) {
      ++packed;
      EXPECT_EQ(meta_of_bundle(bundle).segments.size(), 1u);
    } else {
      // Merged away before the call listed the segments, or while it read them.
      const std::string error = last_error();
      EXPECT_TRUE(error.find("not found in index") != std::string::npos ||
                  error.find("no longer in the index") != std::string::npos)
          << error;
    }
  }
  stop = true;
  committer.join();
  EXPECT_TRUE(IndexWriter::finish(std::move(*writer)));
  EXPECT_GT(packed, 0);
}

}  // namespace
}  // namespace quarrix::client
