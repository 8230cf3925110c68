// A batch handed to gRPC as slices of its own buffers must be, byte for byte, the FlightData that
// protobuf would write, and must stay readable after everyone else has let the batch go.

#include <gtest/gtest.h>

#include "platform/arrow/buffer_pool.hpp"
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

}  // namespace
}  // namespace tw::flight
