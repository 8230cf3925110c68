// The upload of an in-memory hot writer's committed index through its C entry points, against the
// checking S3 front over s3rver: the uploaded object passes the independent bundle checker and reads
// back through the scan entry point with the rows written; refused uploads and null arguments fail
// with their texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_stream.hpp"
#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/segment_packer/tests/bundle_checker.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;
using plat::s3::testing::kBucket;

const char* const kConfig =
    R"({"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":["body"]})";

std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<none>" : text;
}

// One row as the text the test compares: `id|body|n`.
std::string row_text(std::int64_t r) {
  return "id-" + std::to_string(r) + "|quick fox " + std::to_string(r % 5) + "|" + std::to_string(r);
}

// `id`, `body` (strings) and `n` (Int32) for rows first .. first + count - 1.
arrow::RecordBatchPtr rows(std::int64_t first, std::int64_t count) {
  arrow::StringBuilder id;
  arrow::StringBuilder body;
  arrow::NumericBuilder<std::int32_t> n(arrow::int32());
  for (std::int64_t r = first; r < first + count; ++r) {
    id.append("id-" + std::to_string(r));
    body.append("quick fox " + std::to_string(r % 5));
    n.append(static_cast<std::int32_t>(r));
  }
  auto schema = arrow::make_schema(
      {arrow::Field("id", arrow::utf8()), arrow::Field("body", arrow::utf8()), arrow::Field("n", arrow::int32())});
  return arrow::RecordBatch::make(schema, {id.finish().value(), body.finish().value(), n.finish().value()}).value();
}

struct WriterDeleter {
  void operator()(::QuarrixHotWriter* w) const { quarrix_hot_writer_free(w); }
};
using WriterPtr = std::unique_ptr<::QuarrixHotWriter, WriterDeleter>;

// An in-memory writer holding the committed rows 0 .. 2 * per_batch - 1 written as two streams of
// two batches each.
WriterPtr committed_writer(std::int64_t per_batch) {
  ArrowSchema c_schema{};
  arrow::export_schema(*rows(0, 1)->schema(), &c_schema);
  WriterPtr writer(quarrix_hot_writer_create_in_memory(&c_schema, kConfig));
  c_schema.release(&c_schema);
  EXPECT_NE(writer, nullptr) << last_error();
  if (!writer) return writer;
  const std::int64_t half = per_batch / 2;
  for (std::int64_t s = 0; s < 2; ++s) {
    const std::int64_t first = s * per_batch;
    ArrowArrayStream stream{};
    arrow::export_stream(rows(0, 1)->schema(), {rows(first, half), rows(first + half, per_batch - half)}, &stream);
    EXPECT_EQ(quarrix_hot_writer_write(writer.get(), &stream), per_batch) << last_error();
    if (stream.release != nullptr) stream.release(&stream);
  }
  char* json = nullptr;
  EXPECT_EQ(quarrix_hot_writer_commit(writer.get(), &json), 0) << last_error();
  quarrix_free_string(json);
  return writer;
}

class HotWriterUploadS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
    quarrix_index_cache_clear();
    endpoint_ = "http://127.0.0.1:" + std::to_string(front_.port());
    options_ = {plat::s3::testing::kKeyId, plat::s3::testing::kSecret, nullptr, nullptr, endpoint_.c_str(), "path", 0};
    client_ = std::make_unique<plat::s3::S3Client>(*plat::s3::S3Runtime::create(1), front_.config());
  }
  void TearDown() override { quarrix_index_cache_clear(); }

  std::vector<std::uint8_t> get(const std::string& key) {
    auto head = client_->head_object(kBucket, key);
    EXPECT_TRUE(head);
    if (!head) return {};
    auto bytes = client_->get_object_range(kBucket, key, {0, *head->content_length, *head->content_length, head->etag});
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  // The rows of the bundle at `url` as "id|body|n", sorted. Integer columns of any width are stored and
  // read back as 64-bit integers.
  void scanned_rows(const std::string& url, std::vector<std::string>& got) {
    ArrowArrayStream stream{};
    ASSERT_EQ(quarrix_scan_stream(url.c_str(), R"({"filters":[]})", R"(["id","body","n"])", &stream, &options_), 0)
        << last_error();
    auto reader = arrow::CStreamReader::open(&stream);
    ASSERT_TRUE(reader) << reader.error().chain();
    for (;;) {
      auto batch = reader->next();
      ASSERT_TRUE(batch) << batch.error().chain();
      if (*batch == nullptr) break;
      ASSERT_EQ((*batch)->num_columns(), 3U);
      for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
        got.push_back(std::string((*batch)->column(0).string_value(r)) + "|" +
                      std::string((*batch)->column(1).string_value(r)) + "|" +
                      std::to_string((*batch)->column(2).value<std::int64_t>(r)));
      }
    }
    std::sort(got.begin(), got.end());
  }
  // The first `count` rows written, in the form and order of `scanned_rows`.
  static std::vector<std::string> written_rows(std::int64_t count) {
    std::vector<std::string> want;
    for (std::int64_t r = 0; r < count; ++r) want.push_back(row_text(r));
    std::sort(want.begin(), want.end());
    return want;
  }

  plat::s3::testing::S3Front front_;
  plat::testing::TempDir dir_;
  std::string endpoint_;
  QuarrixS3Options options_{};
  std::unique_ptr<plat::s3::S3Client> client_;
};

TEST_F(HotWriterUploadS3, UploadedBundleChecksAndScansBackToTheWrittenRows) {
  constexpr std::int64_t kPerStream = 37;
  WriterPtr writer = committed_writer(kPerStream);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(quarrix_hot_writer_upload_s3(writer.get(), "s3://bkt/hot/w.bundle", &options_), 0) << last_error();

  const auto bytes = get("hot/w.bundle");
  ASSERT_FALSE(bytes.empty());
  const auto local = dir_.path() / "w.bundle";
  std::ofstream(local, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto checked = testing::check_bundle(local);
  EXPECT_FALSE(checked.empty());

  std::vector<std::string> got;
  ASSERT_NO_FATAL_FAILURE(scanned_rows("s3://bkt/hot/w.bundle", got));
  EXPECT_EQ(got, written_rows(2 * kPerStream));
}

TEST_F(HotWriterUploadS3, RefusedUploadAndNullArgumentsFailWithTheirTexts) {
  WriterPtr writer = committed_writer(4);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(quarrix_hot_writer_upload_s3(writer.get(), "s3://no-such-bucket/w.bundle", &options_), -1);
  EXPECT_EQ(last_error(),
            "io: S3 PUT failed: service error\n"
            "  caused by: NoSuchBucket: The specified bucket does not exist (HTTP 404)");
  EXPECT_EQ(quarrix_hot_writer_upload_s3(nullptr, "s3://bkt/w.bundle", &options_), -1);
  EXPECT_EQ(last_error(), "writer is null");
  EXPECT_EQ(quarrix_hot_writer_upload_s3(writer.get(), nullptr, &options_), -1);
  EXPECT_EQ(last_error(), "null pointer");
}

// Rows enough to fill the 15 MB segment budget several times: each full segment is committed as it
// fills, the commit adds the rest, and the uploaded index holds every row.
TEST_F(HotWriterUploadS3, UploadAfterSeveralFullSegmentsHoldsEveryRow) {
  constexpr std::int64_t kBatch = 4096;
  constexpr std::int64_t kStreams = 20;
  ArrowSchema c_schema{};
  arrow::export_schema(*rows(0, 1)->schema(), &c_schema);
  WriterPtr writer(quarrix_hot_writer_create_in_memory(&c_schema, kConfig));
  c_schema.release(&c_schema);
  ASSERT_NE(writer, nullptr) << last_error();
  for (std::int64_t s = 0; s < kStreams; ++s) {
    ArrowArrayStream stream{};
    arrow::export_stream(rows(0, 1)->schema(), {rows(s * kBatch, kBatch)}, &stream);
    ASSERT_EQ(quarrix_hot_writer_write(writer.get(), &stream), kBatch) << last_error();
    if (stream.release != nullptr) stream.release(&stream);
  }
  char* json = nullptr;
  ASSERT_EQ(quarrix_hot_writer_commit(writer.get(), &json), 0) << last_error();
  const std::string report = json;
  quarrix_free_string(json);
  // The full segments waited for the commit: it publishes every row, in more than one segment.
  const std::string doc_count = R"({"doc_count":)";
  const long long pending = std::stoll(report.substr(doc_count.size()));
  EXPECT_EQ(pending, kBatch * kStreams) << report;
  const std::string segment_count = R"("segment_count":)";
  EXPECT_GT(std::stoll(report.substr(report.find(segment_count) + segment_count.size())), 1) << report;

  ASSERT_EQ(quarrix_hot_writer_upload_s3(writer.get(), "s3://bkt/hot/many.bundle", &options_), 0) << last_error();
  std::vector<std::string> got;
  ASSERT_NO_FATAL_FAILURE(scanned_rows("s3://bkt/hot/many.bundle", got));
  const std::vector<std::string> want = written_rows(kBatch * kStreams);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace quarrix::client
