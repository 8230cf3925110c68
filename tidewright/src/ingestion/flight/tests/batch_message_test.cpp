// A batch handed to gRPC as slices of its own buffers must be, byte for byte, the FlightData that
// protobuf would write, and must stay readable after everyone else has let the batch go.

#include <gtest/gtest.h>

#include "platform/arrow/buffer_pool.hpp"
#include "platform/arrow/ipc_message.hpp"
#include "tidewright/src/ingestion/flight/flight_messages.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"

namespace tw::flight {
namespace {

std::string flattened(const grpc::ByteBuffer& bytes) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bytes.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

TEST(BatchMessage, IsTheSerialisedFlightDataAndOutlivesItsBatch) {
  std::vector<SessionRecord> records;
  for (int i = 0; i < 3; ++i) {
    SessionRecord::Conversation c;
    c.session_id = "s" + std::to_string(i);
    c.content_text = i == 1 ? std::optional<std::string>() : std::optional<std::string>(std::string(100 * i, 'x') + "\u2014");
    c.is_sidechain = i == 2 ? std::optional<bool>(true) : std::nullopt;
    records.emplace_back(std::move(c));
  }
  // Rows with nulls, empty and multi-byte text, and an empty batch.
  for (const std::size_t count : {records.size(), std::size_t{0}}) {
    auto batch = build_record_batch("claude.conversations", std::span(records.data(), count));
    ASSERT_TRUE(batch);
    auto expected = batch_flight_data(**batch);
    ASSERT_TRUE(expected);
    auto message = batch_message(*batch);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->ipc_bytes, expected->data_header().size() + expected->data_body().size());

    // The batch and its pooled blocks are gone; the message still holds the bytes it points at.
    batch->reset();
    std::vector<SessionRecord> other(64, records[0]);
    auto churn = build_record_batch("claude.conversations", other);
    ASSERT_TRUE(churn);
    EXPECT_EQ(flattened(message->bytes), expected->SerializeAsString()) << count << " rows";
  }
}

// A batch larger than the bound goes as runs of its rows, in order, each message within the bound
// unless it is a single larger row; read back, the runs are the batch.
TEST(BatchMessage, ALargeBatchIsCutIntoRunsOfRowsWithinTheBound) {
  std::vector<SessionRecord> records;
  for (int i = 0; i < 400; ++i) {
    SessionRecord::Conversation c;
    c.session_id = "s" + std::to_string(i % 7);
    c.message_uuid = "u" + std::to_string(i);
    // Rows of very different sizes, one far larger than the bound, and nulls.
    const std::size_t size = i == 123 ? 40'000 : (i % 13 == 0 ? 3'000 : 40 + i % 50);
    if (i % 5 != 0) c.content_text = std::string(size, static_cast<char>('a' + i % 26));
    c.is_sidechain = i % 3 == 0 ? std::optional<bool>(i % 2 == 0) : std::nullopt;
    records.emplace_back(std::move(c));
  }
  auto batch = build_record_batch("claude.conversations", records);
  ASSERT_TRUE(batch);
  constexpr std::size_t kBound = 16 << 10;
  for (const std::size_t bound : {kBound, std::size_t{1} << 30}) {
    SCOPED_TRACE(bound);
    auto messages = batch_messages(*batch, bound);
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->parts.size() > 1, bound == kBound);
    std::int64_t row = 0;
    std::size_t ipc_bytes = 0;
    for (const auto& part : messages->parts) {
      FlightData data;
      ASSERT_TRUE(data.ParseFromString(flattened(part)));
      const auto header =
          std::span(reinterpret_cast<const std::uint8_t*>(data.data_header().data()), data.data_header().size());
      auto body = plat::arrow::Buffer::copy_of(
          std::span(reinterpret_cast<const std::uint8_t*>(data.data_body().data()), data.data_body().size()));
      auto decoded = plat::arrow::decode_record_batch_message(header, body, (*batch)->schema());
      ASSERT_TRUE(decoded) << decoded.error().message();
      const std::int64_t rows = (*decoded)->num_rows();
      ASSERT_GT(rows, 0);
      const std::size_t size = data.data_header().size() + data.data_body().size();
      ipc_bytes += size;
      EXPECT_TRUE(size <= bound || rows == 1) << size << " bytes in " << rows << " rows from row " << row;
      std::vector<plat::arrow::Array> expected;
      for (const auto& column : (*batch)->columns()) expected.push_back(column.slice(row, rows));
      EXPECT_TRUE((*decoded)->equals(plat::arrow::RecordBatch((*batch)->schema(), expected, rows))) << "from row " << row;
      row += rows;
    }
    EXPECT_EQ(row, (*batch)->num_rows());
    EXPECT_EQ(ipc_bytes, messages->ipc_bytes);
  }
}

}  // namespace
}  // namespace tw::flight
