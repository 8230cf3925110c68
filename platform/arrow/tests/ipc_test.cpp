/*
 * Writes record batches as Arrow IPC streams, reads them back and compares the result with the
 * input. Most tests make the full round trip through write_ipc_stream and read_ipc_stream, with
 * slices, nulls and empty batches as input. Others look at the framing bytes directly, encode and
 * decode single messages without a stream, or hand the reader streams that lack some markers. A
 * schema comes before its batches in a stream, and decoding a lone batch message needs that schema
 * passed in.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/arrow/ipc_stream.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace plat::arrow {
namespace {

// Copies with memcpy because the position need not be aligned for a 32-bit read. The caller must
// make sure that four bytes exist at that position.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

void expect_same_batches(const std::vector<RecordBatchPtr>& actual, const std::vector<RecordBatchPtr>& expected) {
  // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
  // carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(actual[i]->equals(*expected[i])) << "batch " << i << ":\n"
                                                 << actual[i]->to_string() << "\nexpected:\n"
                                                 << expected[i]->to_string();
  }
}

TEST(ArrowIpc, StreamRoundTripWithEitherAlignment) {
  auto batches = testing::sample_batches();
  for (std::size_t alignment : {8u, 64u}) {
    auto bytes = write_ipc_stream(batches[0]->schema(), batches, {alignment});
    ASSERT_TRUE(bytes);
    auto contents = read_ipc_stream(*bytes);
    ASSERT_TRUE(contents) << contents.error().message();
    EXPECT_EQ(*contents->schema, *batches[0]->schema());
    expect_same_batches(contents->batches, batches);
  }
}

TEST(ArrowIpc, StreamFraming) {
  auto batches = testing::sample_batches();
  // A single batch keeps the layout predictable: schema message, batch message, end marker.
  auto bytes = *write_ipc_stream(batches[0]->schema(), {batches[0]});
  // Schema message: marker, padded length, then the record batch message at an 8-byte boundary.
  ASSERT_EQ(u32_at(bytes, 0), 0xFFFFFFFFu);
  const auto schema_length = u32_at(bytes, 4);
  EXPECT_EQ(schema_length % 8, 0u);
  // Skips 4 bytes of marker, 4 of length and the padded metadata. The next message starts right
  // there because a schema message has no body.
  const auto batch_at = 8 + schema_length;
  ASSERT_EQ(u32_at(bytes, batch_at), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(bytes, batch_at + 4) % 8, 0u);
  // End-of-stream marker.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(u32_at(bytes, bytes.size() - 8), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(bytes, bytes.size() - 4), 0u);
  EXPECT_EQ(bytes.size() % 8, 0u);
}

TEST(ArrowIpc, MessagesEncodeSeparatelyForFlight) {
  auto batch = testing::sample_batches()[0];
  auto schema_message = encode_schema_message(*batch->schema());
  EXPECT_TRUE(schema_message.body.empty());
  // Asks for 64-byte alignment, which pads the body to a multiple of 64 as checked below.
  auto batch_message = encode_record_batch_message(*batch, {64});
  ASSERT_TRUE(batch_message);
  EXPECT_EQ(batch_message->body.size() % 64, 0u);

  auto info = inspect_message(batch_message->metadata);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, MessageType::RecordBatch);
  // The metadata states the body's size, so a receiver that gets the two parts separately can tell
  // how many bytes belong to it.
  EXPECT_EQ(info->body_length, static_cast<std::int64_t>(batch_message->body.size()));

  auto schema = decode_schema_message(schema_message.metadata);
  ASSERT_TRUE(schema) << schema.error().message();
  // A batch message carries no field names or types, so the schema decoded from the other message
  // has to be supplied.
  auto decoded = decode_record_batch_message(batch_message->metadata, Buffer::copy_of(batch_message->body), *schema);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE((*decoded)->equals(*batch));
}

TEST(ArrowIpc, SlicesAreWrittenFromTheirOffset) {
  auto batch = testing::sample_batches()[0];
  for (std::int64_t offset = 0; offset < 4; ++offset) {
    // Runs through each slice within the first four rows, 5 + 4 + 3 + 2 = 14 in total, including
    // the empty ones. The reader sees arrays that start at 0, so the writer has to apply the
    // offset itself.
    for (std::int64_t length = 0; offset + length <= 4; ++length) {
      std::vector<Array> columns;
      for (const auto& column : batch->columns()) columns.push_back(column.slice(offset, length));
      auto sliced = testing::make_batch(batch->schema(), std::move(columns));
      auto contents = read_ipc_stream(*write_ipc_stream(sliced->schema(), {sliced}));
      ASSERT_TRUE(contents) << contents.error().message();
      expect_same_batches(contents->batches, {sliced});
    }
  }
}

TEST(ArrowIpc, LongBooleanAndTextColumnsAtOddOffsets) {
  BooleanBuilder flags;
  StringBuilder texts;
  for (int i = 0; i < 100; ++i) {
    if (i % 7 == 0) {
      flags.append_null();
      texts.append_null();
    } else {
      flags.append(i % 3 == 0);
      // Lengths cycle from 0 to 4, so empty strings occur beside nulls and must stay distinct from
      // them. Row 13 gives "nnn", while row 10 is empty but not null.
      texts.append(std::string(static_cast<std::size_t>(i % 5), 'a' + static_cast<char>(i % 26)));
    }
  }
  auto schema = make_schema({Field("flag", boolean()), Field("text", utf8())});
  auto batch = testing::make_batch(schema, {testing::finished(flags), testing::finished(texts)});
  // Offset 13 is one byte and five bits into the bitmaps, so both validity and boolean values have
  // to be shifted and not just copied. The 70 rows span several bytes.
  auto sliced = testing::make_batch(schema, {batch->column(0).slice(13, 70), batch->column(1).slice(13, 70)});
  auto contents = read_ipc_stream(*write_ipc_stream(schema, {sliced}));
  ASSERT_TRUE(contents) << contents.error().message();
  expect_same_batches(contents->batches, {sliced});
}

TEST(ArrowIpc, EmptySchemasAndBatches) {
  auto empty_schema = make_schema({});
  // With no column to take a length from, the row count must be given here and must travel in the
  // message itself.
  auto no_columns = RecordBatch::make(empty_schema, {}, 5);
  ASSERT_TRUE(no_columns);
  auto contents = read_ipc_stream(*write_ipc_stream(empty_schema, {*no_columns}));
  ASSERT_TRUE(contents) << contents.error().message();
  ASSERT_EQ(contents->batches.size(), 1u);
  EXPECT_EQ(contents->batches[0]->num_rows(), 5);

  auto zero_rows = testing::sample_batch(testing::sample_schema(), {});
  // A stream may hold a schema alone; that differs from the stream below, where one batch of zero
  // rows must still come back as a batch.
  auto no_batches = read_ipc_stream(*write_ipc_stream(zero_rows->schema(), {}));
  ASSERT_TRUE(no_batches);
  EXPECT_TRUE(no_batches->batches.empty());
  auto with_empty = read_ipc_stream(*write_ipc_stream(zero_rows->schema(), {zero_rows}));
  ASSERT_TRUE(with_empty) << with_empty.error().message();
  expect_same_batches(with_empty->batches, {zero_rows});
}

TEST(ArrowIpc, WriterRefusesBatchOfAnotherSchema) {
  auto batch = testing::sample_batches()[0];
  // The writer is tied to one schema when constructed and compares each batch with it, since
  // readers decode the batches by the schema sent first.
  IpcStreamWriter writer(make_schema({Field("x", int32())}));
  auto written = writer.write(*batch);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "record batch schema does not match the IPC stream schema");
}

TEST(ArrowIpc, ReadsStreamsWithoutMarkers) {
  auto batches = testing::sample_batches();
  auto bytes = *write_ipc_stream(batches[0]->schema(), batches);
  // Without the end-of-stream marker the bytes simply end.
  std::vector<std::uint8_t> unterminated(bytes.begin(), bytes.end() - 8);
  auto contents = read_ipc_stream(unterminated);
  ASSERT_TRUE(contents) << contents.error().message();
  expect_same_batches(contents->batches, batches);

  // Older writers put the length first, without the continuation marker.
  std::vector<std::uint8_t> legacy;
  auto append_legacy = [&legacy](const EncodedMessage& message) {
    std::vector<std::uint8_t> framed;
    append_framed_message(message, framed);
    // Drops the 4-byte marker that the framing code puts first, which leaves the length in front.
    // The schema's metadata then starts at byte 4 instead of 8, so the reader also has to cope
    // with that position.
    legacy.insert(legacy.end(), framed.begin() + 4, framed.end());
  };
  append_legacy(encode_schema_message(*batches[0]->schema()));
  append_legacy(*encode_record_batch_message(*batches[1]));
  // In this form the end of the stream is a bare zero length of 4 bytes, without a marker before
  // it.
  legacy.insert(legacy.end(), 4, 0);
  auto legacy_contents = read_ipc_stream(legacy);
  ASSERT_TRUE(legacy_contents) << legacy_contents.error().message();
  expect_same_batches(legacy_contents->batches, {batches[1]});
}

}  // namespace
}  // namespace plat::arrow
