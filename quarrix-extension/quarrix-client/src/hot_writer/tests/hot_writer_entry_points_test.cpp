// The hot writer through its C entry points: configuration, agreement with an existing index, the
// commit rule and report, stream ownership, the writer lock, release, and the database engine as the
// producer of the rows.

#include <gtest/gtest.h>

#include <duckdb.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_stream.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config_json.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/query/all_query.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;
namespace fs = std::filesystem;
using plat::testing::TempDir;

// Both commit thresholds are 0, so neither rule makes a commit due and the tests decide when to
// commit. An arena one byte smaller is refused, see ThroughCreate.
const char* const kConfig =
    R"({"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":["body"]})";

// A null pointer means no error is set; it becomes an empty string, since std::string cannot be
// built from null.
std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "" : text;
}

// `id` (string), `body` (string), `n` (Int32), `u` (UInt64) for rows first .. first + count - 1.
arrow::RecordBatchPtr rows(std::int64_t first, std::int64_t count) {
  arrow::StringBuilder id;
  arrow::StringBuilder body;
  arrow::NumericBuilder<std::int32_t> n(arrow::int32());
  arrow::NumericBuilder<std::uint64_t> u(arrow::uint64());
  for (std::int64_t r = first; r < first + count; ++r) {
    id.append("id-" + std::to_string(r));
    body.append("quick fox " + std::to_string(r % 5));
    n.append(static_cast<std::int32_t>(r));
    u.append(static_cast<std::uint64_t>(r) * 3);
  }
  // The order here must match the array list below. SchemaAndUploadArguments also relies on `n`
  // being the third column.
  auto schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("body", arrow::utf8()),
                                    arrow::Field("n", arrow::int32()), arrow::Field("u", arrow::uint64())});
  return arrow::RecordBatch::make(schema, {id.finish().value(), body.finish().value(), n.finish().value(),
                                           u.finish().value()})
      .value();
}

// Owns an exported schema for one scope. The release callback is null once the structure has been
// released or taken over, so the check keeps the destructor from releasing twice.
struct CSchema {
  ArrowSchema c{};
  explicit CSchema(const arrow::Schema& schema) { arrow::export_schema(schema, &c); }
  ~CSchema() {
    if (c.release != nullptr) c.release(&c);
  }
};

// Releases the stream only when the call under test left it with the caller. A write that takes
// the stream over nulls the callback, and the destructor then does nothing.
struct CStream {
  ArrowArrayStream c{};
  ~CStream() {
    if (c.release != nullptr) c.release(&c);
  }
};

// The schema is read from the first batch, so `batches` must not be empty. It is fetched before
// the vector is moved into the export.
void stream_of(std::vector<arrow::RecordBatchPtr> batches, ArrowArrayStream* out) {
  arrow::SchemaPtr schema = batches.front()->schema();
  arrow::export_stream(std::move(schema), std::move(batches), out);
}

// Loads meta.json from the folder through a directory of its own, so a test checks what a commit
// left on disk and not the writer's state in memory.
IndexMeta meta_in(const fs::path& folder) {
  auto directory = MmapDirectory::open(folder).value();
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(directory))).value();
  return load_index_meta(managed, SegmentMetaInventory()).value();
}

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

::QuarrixHotWriter* create_on(const fs::path& folder, const arrow::Schema& schema, const char* config = kConfig) {
  // The exported schema is released when this function returns, while the writer lives on, so the
  // writer must not depend on it after create.
  CSchema c_schema(schema);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create(folder.c_str(), &c_schema.c, config);
  // The caller's schema stays the caller's.
  EXPECT_NE(c_schema.c.release, nullptr);
  return writer;
}

// Sends the batches through one stream in a single write call. The result is the number of rows
// taken, or -1 on failure.
std::int64_t write_rows(::QuarrixHotWriter* writer, std::vector<arrow::RecordBatchPtr> batches) {
  CStream stream;
  stream_of(std::move(batches), &stream.c);
  return quarrix_hot_writer_write(writer, &stream.c);
}

// The report is allocated by the client library and goes back through quarrix_free_string. When a
// commit fails, the text is empty, so the caller's comparison fails too instead of reading a null
// pointer.
std::string commit_report(::QuarrixHotWriter* writer) {
  char* json = nullptr;
  EXPECT_EQ(quarrix_hot_writer_commit(writer, &json), 0) << last_error();
  std::string text = json == nullptr ? "" : json;
  quarrix_free_string(json);
  return text;
}

// Parses configurations given as an object or as an array of the four values by position. An
// unknown field is ignored, while a missing, repeated or wrongly typed one is refused, as is text
// after the end.
TEST(HotWriterConfigJson, Table) {
  struct Case {
    const char* json;
    const char* error;  // a part of the error, or nullptr when accepted
  };
  const Case cases[] = {
      {R"({"arena_bytes":20000000,"commit_threshold_docs":5,"commit_threshold_secs":7,"text_fields":["a","b"]})", nullptr},
      {R"({"arena_bytes":20000000,"commit_threshold_docs":5,"commit_threshold_secs":7,"text_fields":[],"extra":{"x":1}})",
       nullptr},
      {R"([20000000,5,7,["a","b"]])", nullptr},
      {R"({"arena_bytes":20000000,"commit_threshold_docs":5,"commit_threshold_secs":7})", "missing field `text_fields`"},
      {R"({"commit_threshold_secs":7})", "missing field `arena_bytes`"},
      {R"({"arena_bytes":1,"arena_bytes":2,"commit_threshold_docs":5,"commit_threshold_secs":7,"text_fields":[]})",
       "duplicate field `arena_bytes`"},
      {R"([20000000,5,7])", "struct HotWriterConfig with 4 elements"},
      {R"({"arena_bytes":-1,"commit_threshold_docs":5,"commit_threshold_secs":7,"text_fields":[]})", "-1"},
      {R"({"arena_bytes":2.5,"commit_threshold_docs":5,"commit_threshold_secs":7,"text_fields":[]})", "2.5"},
      {R"({"arena_bytes":20000000,"commit_threshold_docs":5,"commit_threshold_secs":7,"text_fields":[1]})", "1"},
      {R"([20000000,5,7,[]] x)", "trailing"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_hot_writer_config(c.json);
    // The accepted cases must keep the numbers 20000000, 5 and 7, because these checks are shared
    // between them. Refusals are matched by a part of the whole error chain, so the wording around
    // it may change.
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().chain();
      EXPECT_EQ(parsed->arena_bytes, 20'000'000u);
      EXPECT_EQ(parsed->commit_threshold_docs, 5u);
      EXPECT_EQ(parsed->commit_threshold_secs, 7u);
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_NE(parsed.error().chain().find(c.error), std::string::npos) << c.json << ": " << parsed.error().chain();
    }
  }
  // The text fields are checked apart from the loop because the accepted cases do not share one
  // list: the second has an empty one.
  EXPECT_EQ(parse_hot_writer_config(R"([20000000,5,7,["a","b"]])")->text_fields, (std::vector<std::string>{"a", "b"}));
}

TEST(HotWriterConfigJson, ThroughCreate) {
  const arrow::SchemaPtr schema = rows(0, 1)->schema();
  CSchema c_schema(*schema);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&c_schema.c, nullptr);
  ASSERT_NE(writer, nullptr) << last_error();
  // The C handle is the address of the C++ hot writer, so the cast gives access to its
  // configuration. Inside this namespace the unqualified name means the class, and
  // `::QuarrixHotWriter` the C type.
  const HotWriterConfig& defaults = reinterpret_cast<QuarrixHotWriter*>(writer)->config();
  EXPECT_EQ(defaults.arena_bytes, 50'000'000u);
  EXPECT_EQ(defaults.commit_threshold_docs, 100'000u);
  EXPECT_EQ(defaults.commit_threshold_secs, 10u);
  EXPECT_TRUE(defaults.text_fields.empty());
  quarrix_hot_writer_free(writer);

  // Each refusal comes from a different check: the JSON shape, the arena size, the seconds
  // threshold, and the bytes themselves, as 0xFF cannot occur in UTF-8. The start of the message
  // tells which layer refused.
  const std::pair<const char*, std::string> refused[] = {
      {R"({"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0})",
       "json: missing field `text_fields`"},
      {R"([14999999,0,0,[]])", "quarrix: An invalid argument was passed: '"},
      {R"([15000000,0,604801,[]])", "quarrix: An invalid argument was passed: '"},
      {"\xff", "invalid UTF-8: "},
  };
  for (const auto& [json, error] : refused) {
    EXPECT_EQ(quarrix_hot_writer_create_in_memory(&c_schema.c, json), nullptr) << json;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(last_error().rfind(error, 0), 0u) << json << ": " << last_error();
  }
  EXPECT_EQ(quarrix_hot_writer_create_in_memory(nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error(), "schema_ptr is null");
  // The same schema served the successful create and the refused ones, and it still belongs to the
  // caller.
  EXPECT_NE(c_schema.c.release, nullptr);
}

// Creates an index, then reopens its folder with other Arrow schemas and configurations. The
// stored schema wins: a column must exist in it with a matching type, and the text fields are
// taken from it.
TEST(HotWriterEntryPoints, ExistingIndexReconciliation) {
  TempDir dir;
  const fs::path folder = dir / "idx";
  {
    // id: raw string, body: text, n and u as I64 and U64 fields.
    auto batch = rows(0, 4);
    auto schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("body", arrow::utf8()),
                                      arrow::Field("n", arrow::int64()), arrow::Field("u", arrow::uint64())});
    ::QuarrixHotWriter* writer = create_on(folder, *schema);
    ASSERT_NE(writer, nullptr) << last_error();
    // A new index appears with its first commit, in its own folder.
    EXPECT_FALSE(fs::exists(folder / "meta.json"));
    // A commit without rows is enough to write the first meta.json, so the creates below find an
    // existing index instead of mapping a new one.
    ASSERT_EQ(quarrix_hot_writer_commit(writer, nullptr), 0) << last_error();
    EXPECT_TRUE(fs::exists(folder / "meta.json"));
    // The free also gives up the writer lock; while it is held, the creates below would be refused
    // for that reason and not for their schemas.
    quarrix_hot_writer_free(writer);
  }
  const std::string prefix = "quarrix: An invalid argument was passed: '";
  struct Case {
    std::vector<arrow::Field> fields;
    const char* config;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      // Int32 counts as Int64; body is text in the index even though text_fields is empty.
      {{arrow::Field("n", arrow::int32()), arrow::Field("body", arrow::utf8())}, nullptr, ""},
      {{arrow::Field("u", arrow::int32())},
       nullptr,
       prefix + "Type mismatch for field 'u': quarrix index has U64(NumericOptions"},
      {{arrow::Field("id", arrow::utf8())},
       R"([15000000,0,0,["id"]])",
       prefix + "Field 'id' is STRING (raw) in existing index but listed as TEXT in text_fields. Remove 'id' from "
                "text_fields to match the existing index.'"},
      {{arrow::Field("missing", arrow::utf8())},
       nullptr,
       prefix + "Arrow column 'missing' not found in existing quarrix index schema'"},
  };
  // The fields of a case may be a subset of the index's fields and in another order: the accepted
  // one names just `n` and `body`.
  for (const Case& c : cases) {
    ::QuarrixHotWriter* writer = create_on(folder, arrow::Schema(c.fields), c.config);
    if (c.error.empty()) {
      ASSERT_NE(writer, nullptr) << last_error();
      // The null configuration lists no text fields, yet the writer reports `body`, which it took
      // over from the index.
      EXPECT_EQ(reinterpret_cast<QuarrixHotWriter*>(writer)->config().text_fields, std::vector<std::string>{"body"});
      quarrix_hot_writer_free(writer);
    } else {
      EXPECT_EQ(writer, nullptr);
      // Only as many characters are compared as the case gives, so the `u` case can stop in the
      // middle of the printed numeric options.
      EXPECT_EQ(last_error().substr(0, c.error.size()), c.error) << last_error();
    }
  }
}

// The elapsed time is an argument of commit_due, so the table needs no waiting. A threshold of 0
// turns its rule off, the limits are inclusive (99 of 100 documents are not due, 100 are), and
// either rule is enough: 5 documents are below 100, but 11 seconds are past 10.
TEST(HotWriterEntryPoints, ShouldCommitTable) {
  // docs threshold, seconds threshold, pending documents, seconds since the last commit, due
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, bool> cases[] = {
      {0, 0, 1'000'000, 100'000, false},  // both rules off
      {1, 0, 1, 0, true},
      {1, 0, 0, 0, false},
      {100, 0, 99, 0, false},
      {100, 0, 100, 0, true},
      {0, 10, 0, 1'000, false},  // nothing pending, however long
      {0, 10, 1, 9, false},
      {0, 10, 1, 10, true},
      {100, 10, 5, 11, true},
  };
  for (const auto& [docs_threshold, secs_threshold, pending, elapsed, due] : cases) {
    // Both thresholds are set for each row, so the structure's own defaults cannot decide a case.
    HotWriterConfig config;
    config.commit_threshold_docs = docs_threshold;
    config.commit_threshold_secs = secs_threshold;
    EXPECT_EQ(commit_due(config, pending, std::chrono::seconds(elapsed)), due)
        << docs_threshold << " " << secs_threshold << " " << pending << " " << elapsed;
  }
  // 9.9 s are 9 whole seconds.
  HotWriterConfig config;
  config.commit_threshold_docs = 0;
  config.commit_threshold_secs = 10;
  // The time is cut down to whole seconds and not rounded: 9,900 ms count as 9, which is below 10.
  // Rounding to the nearest second would make the commit due.
  EXPECT_FALSE(commit_due(config, 1, std::chrono::milliseconds(9'900)));

  const arrow::SchemaPtr schema = rows(0, 1)->schema();
  CSchema c_schema(*schema);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&c_schema.c, R"([15000000,1,0,[]])");
  ASSERT_NE(writer, nullptr) << last_error();
  // The threshold is one document. With nothing pending the answer is 0, and after the single row
  // below the count reaches the threshold and the answer is 1.
  EXPECT_EQ(quarrix_hot_writer_should_commit(writer), 0);
  ASSERT_EQ(write_rows(writer, {rows(0, 1)}), 1) << last_error();
  EXPECT_EQ(quarrix_hot_writer_should_commit(writer), 1);
  quarrix_hot_writer_free(writer);
  // A null writer gives -1 here but no error text, unlike the commit and write calls, so the
  // return value is the sole sign of the failure.
  EXPECT_EQ(quarrix_hot_writer_should_commit(nullptr), -1);
  EXPECT_EQ(quarrix_last_error(), nullptr);
}

TEST(HotWriterEntryPoints, CommitReport) {
  TempDir dir;
  ::QuarrixHotWriter* writer = create_on(dir / "idx", *rows(0, 1)->schema());
  ASSERT_NE(writer, nullptr) << last_error();
  // Committing a new index with nothing pending succeeds and reports zero for both counts.
  EXPECT_EQ(commit_report(writer), R"({"doc_count":0,"segment_count":0})");
  // The two batches of the stream go into the same open segment, as they stay below the arena
  // budget: 1000 + 500 rows give one segment of 1500 documents.
  ASSERT_EQ(write_rows(writer, {rows(0, 1000), rows(1000, 500)}), 1500) << last_error();
  EXPECT_EQ(commit_report(writer), R"({"doc_count":1500,"segment_count":1})");
  // The report pointer may be null. With nothing pending this commit adds no segment, so the
  // folder still holds one.
  EXPECT_EQ(quarrix_hot_writer_commit(writer, nullptr), 0);
  EXPECT_EQ(meta_in(dir / "idx").segments.size(), 1u);
  char* json = nullptr;
  EXPECT_EQ(quarrix_hot_writer_commit(nullptr, &json), -1);
  EXPECT_EQ(last_error(), "writer is null");
  // The failed call leaves the out pointer null, so there is nothing to free.
  EXPECT_EQ(json, nullptr);
  quarrix_hot_writer_free(writer);
}

// Pins down who owns the stream after a write. A null argument is refused before the stream is
// touched, and the caller keeps it; once both arguments are present the stream is taken over,
// whatever the outcome.
TEST(HotWriterEntryPoints, StreamOwnership) {
  const arrow::SchemaPtr schema = rows(0, 1)->schema();
  CSchema c_schema(*schema);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&c_schema.c, kConfig);
  ASSERT_NE(writer, nullptr) << last_error();

  CStream untouched;
  stream_of({rows(0, 2)}, &untouched.c);
  // A bytewise copy, used for comparison and not as a second owner. It must not be released.
  const ArrowArrayStream before = untouched.c;
  EXPECT_EQ(quarrix_hot_writer_write(nullptr, &untouched.c), -1);
  EXPECT_EQ(last_error(), "writer is null");
  EXPECT_EQ(std::memcmp(&before, &untouched.c, sizeof before), 0);
  EXPECT_EQ(quarrix_hot_writer_write(writer, nullptr), -1);
  EXPECT_EQ(last_error(), "stream is null");

  // Taken over on success and on failure: every member of the caller's structure is null.
  const ArrowArrayStream empty{};
  EXPECT_EQ(quarrix_hot_writer_write(writer, &untouched.c), 2) << last_error();
  EXPECT_EQ(std::memcmp(&empty, &untouched.c, sizeof empty), 0);
  // The structure was zeroed by the write before, so a second use is noticed by its null release
  // callback and refused.
  EXPECT_EQ(quarrix_hot_writer_write(writer, &untouched.c), -1);
  EXPECT_EQ(last_error(), "arrow: input stream is already released");

  // This stream is valid Arrow but has a column the index lacks, so the write fails after the
  // takeover and not on its arguments.
  CStream wrong;
  auto other = arrow::make_schema({arrow::Field("nope", arrow::utf8())});
  arrow::StringBuilder values;
  values.append("x");
  stream_of({arrow::RecordBatch::make(other, {values.finish().value()}).value()}, &wrong.c);
  EXPECT_EQ(quarrix_hot_writer_write(writer, &wrong.c), -1);
  EXPECT_EQ(std::memcmp(&empty, &wrong.c, sizeof empty), 0);
  // The two documents are those of the one successful write. The refused batch added none and left
  // the writer usable.
  EXPECT_EQ(commit_report(writer), R"({"doc_count":2,"segment_count":1})");
  quarrix_hot_writer_free(writer);
}

// Seconds are cast to nanoseconds in a signed 64-bit value, which ends near 9.22e18. The first row
// becomes 1.7e18 and fits; the second would be about 2.5e20, so the write is refused and the
// message names the column.
TEST(HotWriterEntryPoints, TimestampsBeyondNanosecondsFailNamingTheColumn) {
  auto schema = arrow::make_schema({arrow::Field("ts", arrow::timestamp(arrow::TimeUnit::Second))});
  auto batch_of = [&](std::int64_t seconds) {
    arrow::NumericBuilder<std::int64_t> values(arrow::timestamp(arrow::TimeUnit::Second));
    values.append(seconds);
    return arrow::RecordBatch::make(schema, {values.finish().value()}).value();
  };
  CSchema c_schema(*schema);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&c_schema.c, kConfig);
  ASSERT_NE(writer, nullptr) << last_error();
  EXPECT_EQ(write_rows(writer, {batch_of(1'700'000'000)}), 1) << last_error();
  EXPECT_EQ(write_rows(writer, {batch_of(253'402'300'800)}), -1);  // year 10000
  EXPECT_EQ(last_error().rfind("quarrix: An invalid argument was passed: 'failed to cast timestamp column 'ts' from "
                               "Second to Nanosecond: ",
                               0),
            0u)
      << last_error();
  // The row written before the refusal is still pending and is committed alone.
  EXPECT_EQ(commit_report(writer), R"({"doc_count":1,"segment_count":1})");
  quarrix_hot_writer_free(writer);
}

TEST(HotWriterEntryPoints, SchemaAndUploadArguments) {
  const arrow::SchemaPtr schema = rows(0, 1)->schema();
  CSchema c_schema(*schema);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create_in_memory(&c_schema.c, kConfig);
  ASSERT_NE(writer, nullptr) << last_error();
  ArrowSchema out{};
  ASSERT_EQ(quarrix_hot_writer_schema(writer, &out), 0) << last_error();
  // The schema handed out describes the index and not the caller's input: `n` was given as Int32,
  // but its format is "l", the C Data Interface's code for Int64.
  ASSERT_EQ(out.n_children, 4);
  EXPECT_STREQ(out.children[0]->name, "id");
  EXPECT_STREQ(out.children[2]->format, "l");  // widened to Int64
  // The exported schema belongs to the caller, who has to release it.
  out.release(&out);
  EXPECT_EQ(quarrix_hot_writer_schema(writer, nullptr), -1);
  EXPECT_EQ(last_error(), "out_schema is null");
  EXPECT_EQ(quarrix_hot_writer_schema(nullptr, &out), -1);
  EXPECT_EQ(last_error(), "writer is null");

  // The first address has no key, the second an empty one and the third another scheme than s3.
  // The error repeats the address in full.
  for (const char* url : {"s3://bucket", "s3://bucket/", "http://bucket/key"}) {
    EXPECT_EQ(quarrix_hot_writer_upload(writer, url), -1) << url;
    EXPECT_EQ(last_error(), std::string("s3: invalid S3 URL: ") + url);
  }
  // This address is well formed, so the null writer is what the call refuses.
  EXPECT_EQ(quarrix_hot_writer_upload(nullptr, "s3://b/k"), -1);
  EXPECT_EQ(last_error(), "writer is null");
  quarrix_hot_writer_free(writer);
}

// A stream that breaks after its first batch makes the write fail, but the rows already taken stay
// pending and go into the next commit. A result of -1 therefore does not mean that nothing was
// added.
TEST(HotWriterEntryPoints, FailingProducerKeepsTheEarlierBatch) {
  TempDir dir;
  ::QuarrixHotWriter* writer = create_on(dir / "idx", *rows(0, 1)->schema());
  ASSERT_NE(writer, nullptr) << last_error();
  // Declared before the stream because the producer callback holds a reference to it, and locals
  // are destroyed in reverse order.
  int calls = 0;
  CStream stream;
  // This export asks the callback for one batch at a time: the first call gives 7 rows, the second
  // fails.
  arrow::export_stream(rows(0, 1)->schema(),
                       [&]() -> plat::Result<arrow::RecordBatchPtr> {
                         if (calls++ == 0) return rows(0, 7);
                         return plat::fail(plat::Error("producer broke"));
                       },
                       &stream.c);
  EXPECT_EQ(quarrix_hot_writer_write(writer, &stream.c), -1);
  EXPECT_NE(last_error().find("producer broke"), std::string::npos) << last_error();
  EXPECT_EQ(stream.c.release, nullptr);
  EXPECT_EQ(commit_report(writer), R"({"doc_count":7,"segment_count":1})");
  quarrix_hot_writer_free(writer);
  EXPECT_EQ(meta_in(dir / "idx").segments.at(0).max_doc(), 7u);
}

// Internal faults below the entry points: names no index field can take, and a row that is null as a
// whole. Each call fails with "internal panic: " and the fault's text, and the writer stays usable.
TEST(HotWriterEntryPoints, InternalFaultsAreReportedAsPanics) {
  TempDir dir;
  // The first list repeats a name and the second has one that starts with a minus sign. Both are
  // valid in an Arrow schema, so the fault arises when the index schema is built from them.
  const struct {
    std::vector<std::string> names;
    const char* text;
  } bad_names[] = {
      {{"a", "b", "a"}, "internal panic: Field already exists in schema a"},
      {{"ok", "-minus"}, "internal panic: assertion failed: is_valid_field_name(&field_name)"},
  };
  for (const auto& c : bad_names) {
    std::vector<arrow::Field> fields;
    for (const auto& name : c.names) fields.emplace_back(name, arrow::utf8());
    // Both cases use the same folder, so a failed create must not leave it locked, or the second
    // would report the lock instead of its name.
    EXPECT_EQ(create_on(dir / "bad", *arrow::make_schema(std::move(fields))), nullptr);
    EXPECT_EQ(last_error(), c.text);
  }

  ::QuarrixHotWriter* writer = create_on(dir / "idx", *rows(0, 1)->schema());
  ASSERT_NE(writer, nullptr) << last_error();
  // The second row of the struct array is marked null at the top level.
  static const std::uint8_t kSecondRowNull = 0xFD;
  CStream stream;
  arrow::export_stream(rows(0, 1)->schema(),
                       [&, calls = 0]() mutable -> plat::Result<arrow::RecordBatchPtr> {
                         if (calls++ == 0) return rows(0, 3);
                         // A null batch ends the stream, so the producer delivers one batch of 3
                         // rows.
                         return arrow::RecordBatchPtr();
                       },
                       &stream.c);
  // The structure is moved by copying it and nulling the old release callback; otherwise the
  // destructor of `stream` would release it a second time.
  ArrowArrayStream patched = stream.c;
  stream.c.release = nullptr;
  // Static because the callbacks below are lambdas without captures, the only kind that converts
  // to a C function pointer, and so can reach nothing local.
  static ArrowArrayStream inner;
  inner = patched;
  patched.get_next = [](ArrowArrayStream*, ArrowArray* out) {
    // The original callback gets its own structure and not the patched one, so it works on the
    // state it was exported with.
    const int rc = inner.get_next(&inner, out);
    // An array without a release callback marks the end of the stream and has no buffers to patch.
    if (rc == 0 && out->release != nullptr) {
      // Validity bits are read from the lowest up, and a cleared bit means null. 0xFD is 11111101
      // in binary, so bit 1, the second of the 3 rows, is null, which the null count has to agree
      // with.
      out->buffers[0] = &kSecondRowNull;
      out->null_count = 1;
    }
    return rc;
  };
  patched.release = [](ArrowArrayStream* self) {
    inner.release(&inner);
    // The C stream interface requires a release callback to null its own pointer, which tells the
    // holder that the stream is gone.
    self->release = nullptr;
  };
  EXPECT_EQ(quarrix_hot_writer_write(writer, &patched), -1);
  EXPECT_EQ(last_error(),
            "internal panic: Cannot convert nullable StructArray to RecordBatch, see StructArray documentation");
  EXPECT_EQ(patched.release, nullptr);
  // The writer still takes rows after the fault. The report below counts these 2 and none of the 3
  // from the refused batch.
  EXPECT_EQ(write_rows(writer, {rows(10, 2)}), 2) << last_error();
  EXPECT_EQ(commit_report(writer), R"({"doc_count":2,"segment_count":1})");
  quarrix_hot_writer_free(writer);
}

TEST(HotWriterEntryPoints, WriterLockFromCreateToFree) {
  TempDir dir;
  const arrow::SchemaPtr schema = rows(0, 1)->schema();
  ::QuarrixHotWriter* first = create_on(dir / "idx", *schema);
  ASSERT_NE(first, nullptr) << last_error();
  // The commit gives the folder a meta.json, so the second create meets a complete index and the
  // lock is what stands in its way.
  ASSERT_EQ(quarrix_hot_writer_commit(first, nullptr), 0) << last_error();
  EXPECT_EQ(create_on(dir / "idx", *schema), nullptr);
  EXPECT_NE(last_error().find("Failed to acquire index lock"), std::string::npos) << last_error();
  quarrix_hot_writer_free(first);
  ::QuarrixHotWriter* second = create_on(dir / "idx", *schema);
  EXPECT_NE(second, nullptr) << last_error();
  quarrix_hot_writer_free(second);
}

TEST(HotWriterEntryPoints, FreeDiscardsUncommittedRows) {
  TempDir dir;
  const fs::path folder = dir / "idx";
  ::QuarrixHotWriter* writer = create_on(folder, *rows(0, 1)->schema());
  ASSERT_NE(writer, nullptr) << last_error();
  ASSERT_EQ(write_rows(writer, {rows(0, 10)}), 10);
  ASSERT_EQ(quarrix_hot_writer_commit(writer, nullptr), 0);
  // The listing is taken after the commit and before the next rows, so it holds the files that
  // must survive the release.
  const std::set<std::string> committed = files_in(folder);
  ASSERT_EQ(write_rows(writer, {rows(10, 20)}), 20);
  // Rows that are merely written already put files on disk. Without this check the comparison at
  // the end could pass with nothing to delete.
  EXPECT_GT(files_in(folder).size(), committed.size());  // the open segment's files
  quarrix_hot_writer_free(writer);
  // Freeing a null writer is allowed and does nothing.
  quarrix_hot_writer_free(nullptr);

  const IndexMeta meta = meta_in(folder);
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 10u);
  std::set<std::string> after = files_in(folder);
  // The managed list is bookkeeping, so it is left out on both sides and the comparison rests on
  // the other files.
  after.erase(".managed.json");
  std::set<std::string> expected = committed;
  expected.erase(".managed.json");
  EXPECT_EQ(after, expected);
}

// The database engine's query result as an Arrow C stream, through its C API.
struct DuckStream {
  duckdb_arrow result = nullptr;

  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* self = static_cast<DuckStream*>(s->private_data);
    auto target = reinterpret_cast<duckdb_arrow_schema>(out);
    // The stream interface reports failure by a nonzero errno value. The text is then fetched
    // through get_last_error.
    return duckdb_query_arrow_schema(self->result, &target) == DuckDBSuccess ? 0 : EIO;
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* self = static_cast<DuckStream*>(s->private_data);
    *out = ArrowArray{};
    // The handle is the address of the consumer's structure, so DuckDB writes the next chunk
    // straight into it.
    auto target = reinterpret_cast<duckdb_arrow_array>(out);
    if (duckdb_query_arrow_array(self->result, &target) != DuckDBSuccess) return EIO;
    // The stream interface marks its end by an array without a release callback, but DuckDB can
    // end with an array of length 0 that still has one. It is released and zeroed, so that the
    // consumer sees the end and no memory is lost.
    if (out->release != nullptr && out->length == 0) {
      out->release(out);  // the engine's end of results
      *out = ArrowArray{};
    }
    return 0;
  }
  static const char* get_last_error(ArrowArrayStream* s) {
    // The text belongs to the DuckDB result, so it is valid only until the stream is released.
    return duckdb_query_arrow_error(static_cast<DuckStream*>(s->private_data)->result);
  }
  static void release(ArrowArrayStream* s) {
    auto* self = static_cast<DuckStream*>(s->private_data);
    // The result is destroyed through the state and therefore before it. Nulling the callback
    // marks the stream as released for its holder.
    duckdb_destroy_arrow(&self->result);
    delete self;
    s->release = nullptr;
  }
};

class Duck {
 public:
  Duck() {
    // Nonfatal checks, because the fatal ones return from the function, which GoogleTest does not
    // support in a constructor.
    EXPECT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    EXPECT_EQ(duckdb_connect(db_, &conn_), DuckDBSuccess);
  }
  ~Duck() {
    duckdb_disconnect(&conn_);
    duckdb_close(&db_);
  }
  void execute(const std::string& sql) {
    duckdb_result result;
    const bool ok = duckdb_query(conn_, sql.c_str(), &result) == DuckDBSuccess;
    // The message is copied because destroying the result frees it, and the result must be
    // destroyed on success as well.
    const std::string error = ok ? "" : duckdb_result_error(&result);
    duckdb_destroy_result(&result);
    if (!ok) throw std::runtime_error(sql + ": " + error);
  }
  std::int64_t count(const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(conn_, sql.c_str(), &result) != DuckDBSuccess) {
      const std::string error = duckdb_result_error(&result);
      duckdb_destroy_result(&result);
      throw std::runtime_error(sql + ": " + error);
    }
    // Reads the first cell without checking for rows. That suits count(*), which gives one row
    // even for an empty input.
    const std::int64_t value = duckdb_value_int64(&result, 0, 0);
    duckdb_destroy_result(&result);
    return value;
  }
  void query_stream(const std::string& sql, ArrowArrayStream* out) {
    // On the heap because the stream outlives this call. After success the release callback
    // deletes it; after a failure `out` has not been filled, so it is deleted here.
    auto* state = new DuckStream;
    if (duckdb_query_arrow(conn_, sql.c_str(), &state->result) != DuckDBSuccess) {
      const std::string error = duckdb_query_arrow_error(state->result);
      duckdb_destroy_arrow(&state->result);
      delete state;
      throw std::runtime_error(sql + ": " + error);
    }
    *out = ArrowArrayStream{&DuckStream::get_schema, &DuckStream::get_next, &DuckStream::get_last_error,
                            &DuckStream::release, state};
  }
  // A table of the stream's rows.
  void load(const std::string& table, ArrowArrayStream* stream) {
    // The scan registers a view over the stream, which can be read just once. Copying it into a
    // table right away lets later queries read the rows repeatedly and after the stream is gone.
    ASSERT_EQ(duckdb_arrow_scan(conn_, (table + "_scan").c_str(), reinterpret_cast<duckdb_arrow_stream>(stream)),
              DuckDBSuccess);
    execute("CREATE TABLE " + table + " AS SELECT * FROM " + table + "_scan");
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection conn_ = nullptr;
};

// Takes rows from DuckDB through the hot writer into an index on disk, reads them back and loads
// them into DuckDB again, where SQL compares both sides.
TEST(HotWriterEntryPoints, DatabaseRowsRoundTrip) {
  Duck duck;
  // The values cover edges of the mapping: nulls in `i32` every 9th row and in `body` every 11th,
  // negative `i8` values, and `ts_ns` near the end of the 64-bit nanosecond range. `ts_ms` starts
  // 60 seconds before 1970 and advances by 1.001 seconds, so rows 0 to 59 are before the epoch.
  duck.execute(
      "CREATE TABLE src AS SELECT "
      "(i % 200 - 100)::TINYINT AS i8, (i * 7 % 30000)::SMALLINT AS i16, CASE WHEN i % 9 = 0 THEN NULL ELSE "
      "(i * 70001)::INTEGER END AS i32, (i % 250)::UTINYINT AS u8, (i % 60000)::USMALLINT AS u16, "
      "(i * 100003)::UINTEGER AS u32, (i / 7.0)::FLOAT AS f32, i % 3 = 0 AS b, "
      "(TIMESTAMP '2020-01-01' + INTERVAL (i) SECOND)::TIMESTAMP_S AS ts_s, "
      "(TIMESTAMP '1969-12-31 23:59:00' + INTERVAL (i * 1001) MILLISECOND)::TIMESTAMP_MS AS ts_ms, "
      "TIMESTAMP '2001-02-03 04:05:06' + INTERVAL (i * 17) MICROSECOND AS ts_us, "
      "(TIMESTAMP '2262-01-01' + INTERVAL (i) MICROSECOND)::TIMESTAMP_NS AS ts_ns, "
      "(TIMESTAMP '2024-05-06 07:08:09' + INTERVAL (i) MINUTE)::TIMESTAMPTZ AS tstz, "
      "'key-' || (i % 97) AS k, CASE WHEN i % 11 = 0 THEN NULL ELSE 'the body of row ' || i END AS body, "
      "{'a': i, 'b': 'x' || i} AS obj FROM range(5000) r(i)");

  TempDir dir;
  ArrowArrayStream schema_stream{};
  // The create call needs the column types alone, so the query asks for no rows. `obj` is still a
  // STRUCT here.
  duck.query_stream("SELECT * FROM src LIMIT 0", &schema_stream);
  ArrowSchema c_schema{};
  ASSERT_EQ(schema_stream.get_schema(&schema_stream, &c_schema), 0);
  ::QuarrixHotWriter* writer = quarrix_hot_writer_create((dir / "idx").c_str(), &c_schema, kConfig);
  // Stream and schema are released before any rows are written: the writer has what it needs from
  // the create call.
  c_schema.release(&c_schema);
  schema_stream.release(&schema_stream);
  ASSERT_NE(writer, nullptr) << last_error();

  ArrowArrayStream input{};
  // The index takes the struct's type at creation (a JSON field); its values come as JSON text.
  duck.query_stream("SELECT * EXCLUDE (obj), to_json(obj)::VARCHAR AS obj FROM src", &input);
  // DuckDB delivers chunks of at most 2048 rows, so the 5000 rows arrive in at least three
  // batches. The result is their total, and they still end in one segment.
  EXPECT_EQ(quarrix_hot_writer_write(writer, &input), 5000) << last_error();
  EXPECT_EQ(input.release, nullptr);
  ASSERT_EQ(commit_report(writer), R"({"doc_count":5000,"segment_count":1})");
  // The writer is gone before the index is opened, so what follows reads the committed files.
  quarrix_hot_writer_free(writer);

  auto mmap = MmapDirectory::open(dir / "idx").value();
  Index index = open_existing_index(std::make_unique<MmapDirectory>(std::move(mmap))).value();
  IndexReader reader = index.reader().value();
  auto batches = QuarrixBatchReader::create(reader, AllQuery(), std::nullopt, std::nullopt, false, false);
  ASSERT_TRUE(batches) << batches.error().text();
  std::vector<arrow::RecordBatchPtr> read;
  for (;;) {
    auto batch = batches->next_batch();
    ASSERT_TRUE(batch);
    // A null batch is the reader's end of results, while a failure shows in the result object
    // checked above.
    if (*batch == nullptr) break;
    read.push_back(*batch);
  }
  CStream back;
  // The schema comes from the reader and not from a batch, so the export also works when no batch
  // was read.
  arrow::export_stream(batches->schema(), std::move(read), &back.c);
  duck.load("back", &back.c);

  // The index keeps wider types than the source: 64-bit integers, doubles and nanosecond
  // timestamps. Casting both sides to the same types lets equal values compare as equal. `obj` is
  // not part of the comparison.
  const std::string columns =
      "i8::BIGINT, i16::BIGINT, i32::BIGINT, u8::UBIGINT, u16::UBIGINT, u32::UBIGINT, f32::DOUBLE, b, "
      "ts_s::TIMESTAMP_NS, ts_ms::TIMESTAMP_NS, ts_us::TIMESTAMP_NS, ts_ns::TIMESTAMP_NS, "
      "tstz::TIMESTAMP::TIMESTAMP_NS, k, body";
  const std::string source = "SELECT " + columns + " FROM src";
  const std::string again = "SELECT " + columns + " FROM back";
  EXPECT_EQ(duck.count("SELECT count(*) FROM back"), 5000);
  // EXCEPT ALL keeps duplicates and treats nulls as equal, and the order of rows does not matter.
  // One direction finds rows that were lost or changed, the other those that were added, so both
  // must be empty.
  EXPECT_EQ(duck.count("SELECT count(*) FROM (" + source + " EXCEPT ALL " + again + ")"), 0);
  EXPECT_EQ(duck.count("SELECT count(*) FROM (" + again + " EXCEPT ALL " + source + ")"), 0);
}

// An object column (a STRUCT at creation) takes the text of one JSON object per row: text that is
// malformed, no object, or repeats a key at any level refuses the write naming the column and the row,
// as the SQL paths do, and nothing of the write is committed.
TEST(HotWriterEntryPoints, ObjectTextThatIsNoObjectIsRefused) {
  TempDir dir;
  // The struct type at creation makes `obj` an object field, but the batches below carry it as a
  // string column, which the writer accepts as JSON text.
  const auto created = arrow::make_schema(
      {arrow::Field("id", arrow::utf8()), arrow::Field("obj", arrow::struct_({arrow::Field("a", arrow::int64())}))});
  ::QuarrixHotWriter* writer = create_on(dir / "idx", *created);
  ASSERT_NE(writer, nullptr) << last_error();
  const auto batch = [](std::vector<std::optional<std::string>> objects) {
    arrow::StringBuilder id;
    arrow::StringBuilder obj;
    for (std::size_t r = 0; r < objects.size(); ++r) {
      id.append("id-" + std::to_string(r));
      // An absent value becomes a null in the column and not an empty text, which would not be
      // JSON.
      obj.append_optional(objects[r]);
    }
    auto schema = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("obj", arrow::utf8())});
    return arrow::RecordBatch::make(schema, {id.finish().value(), obj.finish().value()}).value();
  };
  // The last two cases repeat a key at the top level and in a nested object. Many JSON parsers
  // accept this and keep one of the values, so it needs a case of its own.
  const struct {
    const char* text;
    const char* problem;
  } refused[] = {
      {"{\"a\":1", "the text is not JSON"},
      {"[1,2]", "the value is not a JSON object"},
      {R"({"a":1,"a":2})", "the key \"a\" is repeated in an object"},
      {R"({"a":{"b":1,"b":2}})", "the key \"b\" is repeated in an object"},
  };
  for (const auto& c : refused) {
    // A valid object and a null come before the bad text, so the fault is at array index 2. The
    // message says row 3, which shows that it counts from 1 and that a null is no error.
    EXPECT_EQ(write_rows(writer, {batch({"{\"a\":1}", std::nullopt, c.text})}), -1) << c.text;
    EXPECT_NE(last_error().find("JSON object column 'obj', row 3 of the batch: " + std::string(c.problem)),
              std::string::npos)
        << last_error();
  }
  // After four refused writes this one adds 2 rows, and the report counts exactly these: the valid
  // rows that came before a bad text were not kept.
  EXPECT_EQ(write_rows(writer, {batch({"{\"a\":1}", std::nullopt})}), 2) << last_error();
  ASSERT_EQ(commit_report(writer), R"({"doc_count":2,"segment_count":1})");
  quarrix_hot_writer_free(writer);
  // The segment's document range is 2 as well, so the refused rows took up no document numbers in
  // it.
  EXPECT_EQ(meta_in(dir / "idx").segments.at(0).max_doc(), 2u);
}

}  // namespace
}  // namespace quarrix::client
