#pragma once
// The FlightData messages the agent sends: a table's schema with its descriptor path, and record
// batches as Arrow IPC messages.

#include <grpcpp/support/byte_buffer.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"
#include "platform/error/error.hpp"
#include "tidewright/src/ingestion/flight/flight_service.pb.h"

namespace tw::flight {

using FlightData = arrow::flight::protocol::FlightData;

// Body buffers start at multiples of this many bytes, as Arrow's own writers do by default.
inline constexpr std::size_t kIpcAlignment = 64;

// [catalog, "main", table] with a catalog, else [table]; the table is the topic with "." as "_".
std::vector<std::string> descriptor_path(const std::optional<std::string>& catalog_name, std::string_view topic);

// The first message of a call: a PATH descriptor and the schema message in `data_header`.
FlightData schema_flight_data(const plat::arrow::Schema& schema, const std::vector<std::string>& path);

// One record batch: its IPC metadata in `data_header`, its body in `data_body`, no descriptor.
// Fails with "IPC encode failed: {}".
plat::Result<FlightData> batch_flight_data(const plat::arrow::RecordBatch& batch);

// The same message serialised for gRPC without copying the batch: the header in one small slice,
// the body as slices of the batch's own buffers (kept alive by the message) with padding between.
struct BatchMessage {
  grpc::ByteBuffer bytes;
  std::size_t ipc_bytes = 0;  // its IPC metadata and body
};
plat::Result<BatchMessage> batch_message(const plat::arrow::RecordBatchPtr& batch);

// A batch as one or more messages, each of runs of its rows in order and of at most `max_bytes` of
// IPC metadata and body (a single row may make a larger one): a slow link completes the write of
// each within a bounded time. The parts of one batch go down one call together.
struct BatchMessages {
  std::vector<grpc::ByteBuffer> parts;
  std::size_t ipc_bytes = 0;  // of every part
};
plat::Result<BatchMessages> batch_messages(const plat::arrow::RecordBatchPtr& batch, std::size_t max_bytes);

// Any FlightData serialised for writing as it is.
grpc::ByteBuffer serialized(const FlightData& message);

}  // namespace tw::flight
