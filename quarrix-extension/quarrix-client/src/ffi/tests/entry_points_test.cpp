// The scan, search, schema, count, cache and warm-up entry points over index folders on disk, called
// as a C caller calls them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/c_stream.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using testing::ScanDoc;
using testing::ScanSegment;

// A null pointer means no error is recorded; it is turned into a visible text because a
// std::string cannot be built from null.
std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<none>" : text;
}

// With a start of 0, rfind can match only at the front, so the rest of the text is not searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// What one stream delivered, summed over all its batches.
struct Drained {
  std::int64_t rows = 0;
  std::vector<std::string> columns;
  std::vector<std::string> ids;  // the "id" column's values, when the stream has it
  // Valid values over all columns together; 0 means that every column was entirely null.
  std::int64_t non_null = 0;
};

// Reads the stream to its end (and releases it).
Drained drain(ArrowArrayStream* stream) {
  auto reader = plat::arrow::CStreamReader::open(stream);
  // EXPECT, not ASSERT, because gtest's fatal checks can only be used in functions returning void;
  // the early return below does the stopping.
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().chain());
  Drained out;
  if (!reader) return out;
  const auto& schema = *reader->schema();
  // Stays empty when the projection leaves "id" out, and `ids` is then empty too.
  std::optional<std::size_t> id_column;
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    out.columns.push_back(schema.field(i).name());
    if (schema.field(i).name() == "id") id_column = i;
  }
  for (;;) {
    auto batch = reader->next();
    EXPECT_TRUE(batch) << (batch ? "" : batch.error().chain());
    // A null batch marks the end of the stream. An error also ends the loop, after the check above
    // has recorded it.
    if (!batch || *batch == nullptr) break;
    out.rows += (*batch)->num_rows();
    for (const auto& column : (*batch)->columns()) out.non_null += column.length() - column.null_count();
    if (id_column) {
      const auto& ids = (*batch)->column(*id_column);
      for (std::int64_t r = 0; r < ids.length(); ++r) {
        // A null id is skipped, so `ids` can be shorter than `rows`.
        if (ids.is_valid(r)) out.ids.emplace_back(ids.string_value(r));
      }
    }
  }
  return out;
}

// Builds `n` documents numbered from `first`, with the number as the size: docs("a", 5, 5) gives
// a5 to a9 with sizes 5 to 9. Every body holds "common", and the parity of the number decides
// between "even" and "odd".
std::vector<ScanDoc> docs(const std::string& prefix, int first, int n) {
  std::vector<ScanDoc> out;
  for (int i = first; i < first + n; ++i) {
    out.push_back({prefix + std::to_string(i), static_cast<std::uint64_t>(i), i % 2 == 0 ? "common even" : "common odd"});
  }
  return out;
}

// Three small indexes in one temporary folder, 15 live documents together, with the cache emptied
// around each test so that no opened index carries over.
class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    quarrix_index_cache_clear();
    // a: two segments, the second with a6 and a8 deleted (8 alive); b: 3 documents; c: 4 documents.
    testing::write_scan_index(dir("idx-a"), {{docs("a", 0, 5), {}}, {docs("a", 5, 5), {1, 3}}});
    testing::write_scan_index(dir("idx-b"), {{docs("b", 0, 3), {}}});
    testing::write_scan_index(dir("idx-c"), {{docs("c", 0, 4), {}}});
  }
  void TearDown() override { quarrix_index_cache_clear(); }

  std::string dir(const std::string& name) const { return (tmp_.path() / name).string(); }
  // Matches the three fixture indexes and also any further idx- folder a test creates.
  std::string pattern() const { return (tmp_.path() / "idx-*").string(); }

  plat::testing::TempDir tmp_;
};

// An empty filter list selects every document that is not deleted.
constexpr const char* kAll = R"({"filters":[]})";

// Runs each request over idx-a and compares row count, column names and, where given, the ids in
// order.
TEST_F(EntryPoints, ScanRequestsShapeTheStream) {
  struct Case {
    const char* name;
    const char* request;
    const char* projection;
    std::int64_t rows;
    std::vector<std::string> columns;
    std::vector<std::string> ids;  // checked when not empty
  };
  // The `_score` case shows that a scan drops that name from the projection and does not fail on
  // it. The limits cover 0, which still yields the full schema, and 3, which cuts inside the first
  // segment.
  const std::vector<Case> cases = {
      {"everything alive", kAll, nullptr, 8, {"id", "size", "body"}, {"a0", "a1", "a2", "a3", "a4", "a5", "a7", "a9"}},
      {"score left out of a scan", kAll, R"(["_score","id"])", 8, {"id"}, {}},
      {"limit 0", R"({"filters":[],"limit":0})", nullptr, 0, {"id", "size", "body"}, {}},
      {"limit 3", R"({"filters":[],"limit":3})", R"(["id"])", 3, {"id"}, {"a0", "a1", "a2"}},
      {"raw equality", R"({"filters":[{"field":"id","type":"equal","value":"a7"}]})", R"(["id"])", 1, {"id"}, {"a7"}},
      {"deleted row never shows", R"({"filters":[{"field":"id","type":"equal","value":"a6"}]})", nullptr, 0,
       {"id", "size", "body"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrowArrayStream stream{};
    ASSERT_EQ(quarrix_scan_stream_no_options(dir("idx-a").c_str(), c.request, c.projection, &stream), 0)
        << last_error();
    // A successful call must also leave no error text behind.
    EXPECT_EQ(quarrix_last_error(), nullptr);
    const Drained got = drain(&stream);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.columns, c.columns);
    if (!c.ids.empty()) EXPECT_EQ(got.ids, c.ids);
  }
}

// Over the pattern, the batches have to carry the right number of rows while every value in them
// is null.
TEST_F(EntryPoints, CountOnlyBatchesCountMatchesWithNullColumns) {
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_scan_stream_no_options(pattern().c_str(), R"({"filters":[],"count_only":true})", nullptr, &stream),
            0)
      << last_error();
  const Drained got = drain(&stream);
  EXPECT_EQ(got.rows, 8 + 3 + 4);
  EXPECT_EQ(got.non_null, 0);
}

TEST_F(EntryPoints, GlobScanReadsIndexesInPathOrder) {
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_scan_stream_no_options(pattern().c_str(), R"({"filters":[],"limit":10})", R"(["id"])", &stream), 0)
      << last_error();
  const Drained got = drain(&stream);
  // The limit spans the whole scan: idx-a gives its 8 live rows, idx-b the remaining 2, and idx-c
  // none.
  EXPECT_EQ(got.ids, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a7", "a9", "b0", "b1"}));
}

// The three good indexes come first in path order and do not save the call: one index that fails
// to open fails the whole scan or count.
TEST_F(EntryPoints, FirstFailureInPathOrderDecidesScansAndCounts) {
  // idx-d cannot be opened; idx-e fails differently. The reported error is idx-d's.
  fs::create_directories(dir("idx-d"));
  // The two damaged files hold different texts so that the error message shows which index it came
  // from.
  std::ofstream(dir("idx-d") + "/meta.json") << "first damage";
  fs::create_directories(dir("idx-e"));
  std::ofstream(dir("idx-e") + "/meta.json") << "second damage";
  ArrowArrayStream stream{};
  // A recognisable value the call would overwrite if it wrote to the output on failure.
  stream.private_data = &stream;  // must stay untouched
  ASSERT_EQ(quarrix_scan_stream_no_options(pattern().c_str(), kAll, nullptr, &stream), -1);
  const std::string scan_error = last_error();
  EXPECT_TRUE(starts_with(scan_error, "scan start: ")) << scan_error;
  EXPECT_NE(scan_error.find("first damage"), std::string::npos) << scan_error;
  EXPECT_EQ(stream.private_data, &stream);
  EXPECT_EQ(stream.release, nullptr);

  EXPECT_EQ(quarrix_count_matches(pattern().c_str(), kAll), -1);
  const std::string count_error = last_error();
  // The count entry point does not add "scan start: "; its message begins with the general prefix
  // instead.
  EXPECT_TRUE(starts_with(count_error, "quarrix: ")) << count_error;
  EXPECT_NE(count_error.find("first damage"), std::string::npos) << count_error;
}

// meta.json counts that the segment's files do not bear out: the scan, its count, the count entry
// point, stored reads and the search all fail naming the segment, never answering rows that do not
// exist, nor looping over four billion of them.
TEST_F(EntryPoints, MetaCountsTheFilesDoNotBearOutFailEveryPath) {
  const std::string meta_path = dir("idx-a") + "/meta.json";
  std::string good;
  {
    std::ifstream in(meta_path);
    // The original text is kept for building each edit from a clean copy and for restoring the
    // file at the end.
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each edit changes the first match only. Both segments have 5 documents, so the max_doc edits
  // reach just one of them; 4294967295 is the largest 32-bit value. The deletion count 2 belongs
  // to the second segment, and is tried both too low and too high.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"\"max_doc\": 5", "\"max_doc\":100000"},    {"\"max_doc\": 5", "\"max_doc\":4294967295"},
      {"\"max_doc\": 5", "\"max_doc\":3"},         {"\"num_deleted_docs\": 2", "\"num_deleted_docs\":0"},
      {"\"num_deleted_docs\": 2", "\"num_deleted_docs\":5"},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    std::string edited = good;
    const auto at = edited.find(from);
    // Stops the test if the writer's formatting changes; otherwise an edit could change nothing
    // and the checks below would run on a good file.
    ASSERT_NE(at, std::string::npos) << good;
    edited.replace(at, from.size(), to);
    std::ofstream(meta_path, std::ios::trunc) << edited;
    // Makes the next call read the edited file instead of an index opened in an earlier round.
    quarrix_index_cache_clear();
    const std::string path = dir("idx-a");
    ArrowArrayStream stream{};
    // Two projections, so that failing on id and size does not stand in for failing on the body
    // column.
    for (const char* projection : {R"(["id","size"])", R"(["body"])"}) {
      EXPECT_EQ(quarrix_scan_stream_no_options(path.c_str(), kAll, projection, &stream), -1);
      EXPECT_NE(last_error().find("segment "), std::string::npos) << last_error();
    }
    EXPECT_EQ(quarrix_scan_stream_no_options(path.c_str(), R"({"filters":[],"count_only":true})", nullptr, &stream), -1);
    EXPECT_EQ(quarrix_count_matches(path.c_str(), kAll), -1);
    EXPECT_NE(last_error().find("segment "), std::string::npos) << last_error();
    EXPECT_EQ(quarrix_search_stream_no_options(path.c_str(), "common", R"(["id"])", -1, &stream), -1);
  }
  std::ofstream(meta_path, std::ios::trunc) << good;
  quarrix_index_cache_clear();
  // With the original counts back, the index answers 8 again, so the failures came from the edited
  // file alone.
  EXPECT_EQ(quarrix_count_matches(dir("idx-a").c_str(), kAll), 8) << last_error();
}

// Covers counting segments, reading one of them and the limits of the ordinal.
TEST_F(EntryPoints, SegmentScansAndTheirOrdinals) {
  EXPECT_EQ(quarrix_segment_count_no_options(dir("idx-a").c_str()), 2);
  EXPECT_EQ(quarrix_segment_count(dir("idx-b").c_str(), nullptr), 1);
  EXPECT_EQ(quarrix_segment_count_no_options(dir("missing").c_str()), -1);
  EXPECT_TRUE(starts_with(last_error(), "quarrix: ")) << last_error();

  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_segment_scan_stream_no_options(dir("idx-a").c_str(), 1, kAll, R"(["id"])", &stream), 0)
      << last_error();
  // Segment 1 holds a5 to a9, less the deleted a6 and a8.
  EXPECT_EQ(drain(&stream).ids, (std::vector<std::string>{"a5", "a7", "a9"}));

  // The ordinal equals the segment count, the smallest value that is out of range.
  EXPECT_EQ(quarrix_segment_scan_stream_no_options(dir("idx-a").c_str(), 2, kAll, nullptr, &stream), -1);
  EXPECT_EQ(last_error(),
            "quarrix: An invalid argument was passed: 'segment_ord 2 out of range (index has 2 segments)'");
  EXPECT_EQ(quarrix_segment_search_stream_no_options(dir("idx-a").c_str(), 2, "common", nullptr, -1, &stream), -1);
  EXPECT_EQ(last_error(),
            "quarrix: An invalid argument was passed: 'segment_ord 2 out of range (index has 2 segments)'");
  // A pattern given to the per-segment form is a literal path.
  EXPECT_EQ(quarrix_segment_scan_stream_no_options(pattern().c_str(), 0, kAll, nullptr, &stream), -1);
  EXPECT_TRUE(starts_with(last_error(), "quarrix: ")) << last_error();
}

// A count is taken over live matches: "size >= 5" covers a5 to a9, of which 3 are alive, and a
// limit of 1 still reports 8.
TEST_F(EntryPoints, CountsSkipDeletedDocumentsAndIgnoreTheLimit) {
  const struct {
    std::string path;
    const char* request;
    std::int64_t count;
  } cases[] = {
      {dir("idx-a"), kAll, 8},
      {dir("idx-a"), R"({"filters":[],"limit":1,"count_only":true})", 8},
      {dir("idx-a"), R"({"filters":[{"field":"id","type":"equal","value":"a6"}]})", 0},
      {dir("idx-a"), R"({"filters":[{"field":"size","type":"greater_than_or_equal","value":5}]})", 3},
      {pattern(), kAll, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarrix_count_matches(c.path.c_str(), c.request), c.count) << c.path << " " << c.request << " "
                                                                         << last_error();
  }
  // A pattern that matches nothing is an error, not a count of 0.
  EXPECT_EQ(quarrix_count_matches((tmp_.path() / "none-*").c_str(), kAll), -1);
  EXPECT_EQ(last_error(), "path resolution: An invalid argument was passed: 'no indexes found matching '" +
                              (tmp_.path() / "none-*").string() + "''");
}

TEST_F(EntryPoints, StreamOutlivesCacheClearAndDrop) {
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_scan_stream_no_options(dir("idx-a").c_str(), kAll, R"(["id","body"])", &stream), 0)
      << last_error();
  // The stream is open but not yet read at this point, so it must itself keep what it needs from
  // the index.
  quarrix_index_cache_clear();
  quarrix_index_cache_drop(dir("idx-a").c_str());
  EXPECT_EQ(drain(&stream).rows, 8);
}

// The damage is done after the stream was opened, so the failure has to surface while reading and
// pass through the stream's own error channel, not through quarrix_last_error.
TEST_F(EntryPoints, ReaderFailureReachesTheCallerAsCode22) {
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_scan_stream_no_options(dir("idx-a").c_str(), kAll, R"(["body"])", &stream), 0) << last_error();
  // Damage every store file behind the opened index: the stored column cannot be read any more.
  for (const auto& entry : fs::directory_iterator(dir("idx-a"))) {
    if (entry.path().extension() != ".store") continue;
    // Opened for reading and writing, so the file is not truncated: the first half is overwritten
    // and the size stays the same.
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(static_cast<std::size_t>(fs::file_size(entry.path())) / 2, '\xAB');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ArrowArray array{};
  // Called directly, not through drain(), because the test needs the raw return code.
  const int code = stream.get_next(&stream, &array);
  ASSERT_EQ(code, 22);
  // Copied into a string before the release, since the text belongs to the stream.
  const std::string text = stream.get_last_error(&stream);
  EXPECT_TRUE(starts_with(text, "External error: ")) << text;
  stream.release(&stream);
  // The Arrow C stream interface marks a released structure by a null `release`.
  EXPECT_EQ(stream.release, nullptr);
}

// The search schema is the scan schema plus a score column at the end.
TEST_F(EntryPoints, SchemasOfScansAndSearches) {
  ArrowSchema schema{};
  ASSERT_EQ(quarrix_get_schema_no_options(dir("idx-a").c_str(), &schema), 0) << last_error();
  ASSERT_EQ(schema.n_children, 3);
  // Arrow format strings: "+s" is a struct, "L" an unsigned 64-bit integer and "f" a 32-bit float.
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_STREQ(schema.children[0]->name, "id");
  EXPECT_STREQ(schema.children[1]->format, "L");
  // The same structure is filled again below; without this release, the first schema's memory
  // would be lost.
  schema.release(&schema);

  ASSERT_EQ(quarrix_get_search_schema(dir("idx-a").c_str(), &schema, nullptr), 0) << last_error();
  ASSERT_EQ(schema.n_children, 4);
  EXPECT_STREQ(schema.children[3]->name, "_score");
  EXPECT_STREQ(schema.children[3]->format, "f");
  // The nullable flag must be clear: a search result always has a score.
  EXPECT_EQ(schema.children[3]->flags & ARROW_FLAG_NULLABLE, 0);
  schema.release(&schema);

  ArrowSchema untouched{};
  untouched.format = "sentinel";
  EXPECT_EQ(quarrix_get_schema_no_options(pattern().c_str(), &untouched), -1);  // a pattern is not expanded
  EXPECT_TRUE(starts_with(last_error(), "quarrix: ")) << last_error();
  EXPECT_STREQ(untouched.format, "sentinel");
}

// "even" matches a0, a2 and a4 (a6 and a8 are deleted), b0 and b2, and c0 and c2: 7 rows when the
// limit does not cut in.
TEST_F(EntryPoints, SearchStreams) {
  const struct {
    const char* name;
    std::int64_t limit;
    const char* projection;
    std::int64_t rows;
    std::vector<std::string> columns;
  } cases[] = {
      {"top 4 over three indexes", 4, nullptr, 4, {"id", "size", "body", "_score"}},
      {"limit 0", 0, nullptr, 0, {"id", "size", "body", "_score"}},
      {"limit far beyond the documents", std::int64_t{1} << 62, R"(["_score","id"])", 7, {"_score", "id"}},
      {"no limit", -1, R"(["id"])", 7, {"id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrowArrayStream stream{};
    ASSERT_EQ(quarrix_search_stream_no_options(pattern().c_str(), "even", c.projection, c.limit, &stream), 0)
        << last_error();
    const Drained got = drain(&stream);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.columns, c.columns);
  }
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_segment_search_stream(dir("idx-a").c_str(), 1, "common", R"(["id"])", -1, &stream, nullptr), 0)
      << last_error();
  // Every body contains "common", so the result is the whole live content of segment 1.
  EXPECT_EQ(drain(&stream).ids, (std::vector<std::string>{"a5", "a7", "a9"}));

  // An unclosed parenthesis cannot be parsed. The per-segment form reports it as a filter error,
  // while the pattern form below wraps its failures in "search start: ".
  EXPECT_EQ(quarrix_segment_search_stream_no_options(dir("idx-a").c_str(), 0, "body:(", nullptr, -1, &stream), -1);
  EXPECT_TRUE(starts_with(last_error(), "filter: ")) << last_error();
  EXPECT_EQ(quarrix_search_stream_no_options((tmp_.path() / "none-*").c_str(), "x", nullptr, -1, &stream), -1);
  EXPECT_TRUE(starts_with(last_error(), "search start: ")) << last_error();
}

// The FNV-1a name of a location's cache directory, computed here independently.
std::string fnv_name(const std::string& url) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned char so that a byte of 0x80 or more is not sign-extended before the XOR.
  for (unsigned char c : url) {
    // XOR comes before the multiplication; the other way round is FNV-1, which gives different
    // names.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the terminating zero; the format pads small hashes with leading zeros,
  // so the name always has full length.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The two URLs differ only in the case of one letter in the bucket, so the directory name must
// come from the exact text of the URL.
TEST_F(EntryPoints, DropOfAnS3UrlDeletesOnlyItsOwnCacheDirectory) {
  const fs::path base = tmp_.path() / "cache";
  ASSERT_EQ(setenv("QUARRIX_CACHE_DIR", base.c_str(), 1), 0);
  const std::string url = "s3://bucket/logs.bundle";
  const std::string other = "s3://Bucket/logs.bundle";
  fs::create_directories(base / fnv_name(url) / "sub");
  // A file inside a subfolder, so the drop has to delete recursively.
  std::ofstream(base / fnv_name(url) / "sub" / "block") << "x";
  fs::create_directories(base / fnv_name(other));
  quarrix_index_cache_drop(url.c_str());
  EXPECT_FALSE(fs::exists(base / fnv_name(url)));
  EXPECT_TRUE(fs::exists(base / fnv_name(other)));
  quarrix_index_cache_drop(url.c_str());  // gone already: silent
  // Null and text that is not UTF-8 must be tolerated: the call returns nothing, so the test only
  // requires that it comes back.
  quarrix_index_cache_drop(nullptr);
  quarrix_index_cache_drop("\xff");
  // The variable belongs to the whole process and would otherwise still point later tests at this
  // folder.
  unsetenv("QUARRIX_CACHE_DIR");
}

// Checks the exact wording or prefix of each warm-up error, and that success leaves none.
TEST_F(EntryPoints, WarmUpTexts) {
  const std::string a = dir("idx-a");
  const std::string b = dir("idx-b");
  const std::string missing = dir("missing");
  // The arrays only borrow the strings declared above, which must therefore live to the end of the
  // test.
  const char* good[] = {a.c_str(), b.c_str()};
  const char* second_null[] = {a.c_str(), nullptr};
  const char* second_fails[] = {a.c_str(), missing.c_str(), b.c_str()};
  const struct {
    const char* name;
    const char* const* paths;
    std::int32_t count;
    std::int32_t result;
    // Only the start is compared, because the cause of a failed open follows it. Positions in the
    // text count from 0, so path[1] is the second path.
    std::string error;  // a prefix
  } cases[] = {
      {"negative count", good, -3, -1, "path_count must be >= 0, got -3"},
      {"count 0 with null array", nullptr, 0, 0, ""},
      {"null array", nullptr, 2, -1, "paths array is null"},
      {"null element", second_null, 2, -1, "null pointer"},
      {"one path", good, 1, 0, ""},
      {"two paths", good, 2, 0, ""},
      {"second of three fails", second_fails, 3, -1, "open failed for path[1] = " + missing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quarrix_warmup_many_no_options(c.paths, c.count), c.result);
    if (c.result == 0) {
      EXPECT_EQ(quarrix_last_error(), nullptr);
    } else {
      EXPECT_TRUE(starts_with(last_error(), c.error)) << last_error();
    }
  }
  // Unlike the per-segment streams, the single-path warm-up expands a pattern, and fails when
  // nothing matches.
  EXPECT_EQ(quarrix_warmup_no_options(pattern().c_str()), 0) << last_error();
  EXPECT_EQ(quarrix_warmup((tmp_.path() / "none-*").c_str(), nullptr), -1);
  EXPECT_TRUE(starts_with(last_error(), "path resolution: ")) << last_error();
  EXPECT_EQ(quarrix_warmup_no_options(nullptr), -1);
  EXPECT_EQ(last_error(), "null pointer");
  // 0xC3 begins a two-byte UTF-8 sequence whose second byte is absent, so the text is incomplete
  // from index 0.
  EXPECT_EQ(quarrix_warmup("\xC3", nullptr), -1);
  EXPECT_EQ(last_error(), "invalid UTF-8: incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(quarrix_warmup_no_options(dir("idx-c").c_str()), 0);
  // The calls before this one failed, so a null here shows that a success clears the earlier
  // error.
  EXPECT_EQ(quarrix_last_error(), nullptr);
}

// The failing path stands between two good ones, so the test also shows that a failure does not
// keep later paths from being opened.
TEST_F(EntryPoints, WarmUpManyKeepsEverySuccessfulOpenCached) {
  const std::string a = dir("idx-a");
  const std::string b = dir("idx-b");
  const std::string missing = dir("missing");
  const char* paths[] = {a.c_str(), missing.c_str(), b.c_str()};
  // Starts from an empty cache so that the sizes below count only what this warm-up opened.
  quarrix_index_cache_clear();
  ASSERT_EQ(quarrix_warmup_many(paths, 3, nullptr), -1);
  // The call reports failure, yet idx-a and idx-b both remain cached; dropping idx-a then leaves
  // one.
  EXPECT_EQ(index_cache_global().size(), 2U);
  quarrix_index_cache_drop(a.c_str());
  EXPECT_EQ(index_cache_global().size(), 1U);
}

}  // namespace
}  // namespace quarrix::client
