/*
 * Builds the FlightData messages for a schema and for record batches. A batch is either copied
 * into a protobuf object or laid out by hand as a gRPC byte buffer whose body slices point into
 * the batch's own memory. The hand-laid form also serves the splitting code, which encodes a batch
 * whole, and if it is too large cuts its rows into runs and encodes each again, keeping row order.
 * Shared ownership of batch and layout keeps the slices valid until gRPC drops them.
 */
#include "tidewright/src/ingestion/flight/flight_messages.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/arrow/ipc_message.hpp"
#include "tidewright/src/tables/table_catalog.hpp"

namespace tw::flight {

// With catalog "c" the topic "a.b" gives "c", "main", "a_b"; without a catalog the path is "a_b"
// alone.
std::vector<std::string> descriptor_path(const std::optional<std::string>& catalog_name, std::string_view topic) {
  std::vector<std::string> path;
  if (catalog_name) {
    path.push_back(*catalog_name);
    path.emplace_back("main");
  }
  path.push_back(sql_table_name(topic));
  return path;
}

FlightData schema_flight_data(const plat::arrow::Schema& schema, const std::vector<std::string>& path) {
  FlightData data;
  auto* descriptor = data.mutable_flight_descriptor();
  descriptor->set_type(arrow::flight::protocol::FlightDescriptor::PATH);
  for (const auto& element : path) descriptor->add_path(element);
  const auto message = plat::arrow::encode_schema_message(schema);
  data.set_data_header(reinterpret_cast<const char*>(message.metadata.data()), message.metadata.size());
  return data;
}

plat::Result<FlightData> batch_flight_data(const plat::arrow::RecordBatch& batch) {
  plat::arrow::IpcWriteOptions options;
  options.alignment = kIpcAlignment;
  auto message = plat::arrow::encode_record_batch_message(batch, options);
  if (!message) return plat::fail(plat::Error("IPC encode failed: " + message.error().message()));
  FlightData data;
  data.set_data_header(reinterpret_cast<const char*>(message->metadata.data()), message->metadata.size());
  data.set_data_body(reinterpret_cast<const char*>(message->body.data()), message->body.size());
  return data;
}

namespace {

// FlightData's fields on the wire: data_header is field 2, data_body field 1000, both bytes.
constexpr std::uint8_t kHeaderTag[] = {(2 << 3) | 2};
// 8002 is 0x1F42: its low seven bits with the continuation bit give 0xC2, and the remaining 62 is
// 0x3E.
constexpr std::uint8_t kBodyTag[] = {0xC2, 0x3E};  // (1000 << 3) | 2 as a varint

// Seven bits go in each byte, so 127 takes one byte and 128 takes two; zero still takes one. It
// must agree with put_varint, since the buffer is sized from it.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t value) {
  // 300 is written as 0xAC, 0x02: the low seven bits first, with the top bit set while more
  // follow.
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::uint8_t* put(std::uint8_t* out, const void* bytes, std::size_t size) {
  // memcpy must not be given a null pointer even for zero bytes, which an empty field may have.
  if (size > 0) std::memcpy(out, bytes, size);
  return out + size;
}

// What the body slices of one message point into: the batch's buffers and the layout's own copies.
struct MessageMemory {
  plat::arrow::RecordBatchPtr batch;
  plat::arrow::RecordBatchLayout layout;
};
using SharedMemory = std::shared_ptr<const MessageMemory>;

// Runs once per body slice, when gRPC drops its last reference to it. It deletes that slice's own
// shared pointer; the last one to go frees the batch and the layout.
void release_memory(void* memory) { delete static_cast<SharedMemory*>(memory); }

alignas(64) constexpr std::uint8_t kZeros[kIpcAlignment] = {};

}  // namespace

plat::Result<BatchMessage> batch_message(const plat::arrow::RecordBatchPtr& batch) {
  plat::arrow::IpcWriteOptions options;
  options.alignment = kIpcAlignment;
  auto layout = plat::arrow::RecordBatchLayout::make(*batch, options);
  if (!layout) return plat::fail(plat::Error("IPC encode failed: " + layout.error().message()));
  // The layout is moved to its final place before any pointer is taken from it, so header and body
  // pointers refer to the instance the slices keep alive.
  auto memory = std::make_shared<const MessageMemory>(MessageMemory{batch, std::move(*layout)});
  const auto& header = memory->layout.metadata();
  const std::size_t body = memory->layout.body_length();

  // As protobuf writes it: fields in number order, an empty bytes field left out.
  std::vector<std::uint8_t> head(sizeof kHeaderTag + varint_size(header.size()) + header.size() + sizeof kBodyTag +
                                 varint_size(body));
  std::uint8_t* out = head.data();
  if (!header.empty()) {
    out = put(out, kHeaderTag, sizeof kHeaderTag);
    out = put_varint(out, header.size());
    out = put(out, header.data(), header.size());
  }
  if (body > 0) {
    out = put(out, kBodyTag, sizeof kBodyTag);
    out = put_varint(out, body);
  }
  std::vector<grpc::Slice> slices;
  // The buffer has room for both fields, but a field left out writes nothing, so only the bytes up
  // to `out` are sent. The slice copies them, and `head` may go at return.
  slices.emplace_back(head.data(), static_cast<std::size_t>(out - head.data()));
  std::size_t at = 0;
  auto pad_to = [&](std::size_t offset) {
    // Fills the gap up to `offset` with slices of the shared zeros: from 100 to 128 that is 28
    // bytes. A gap longer than kZeros takes several slices.
    while (at < offset) {
      const std::size_t n = std::min(offset - at, sizeof kZeros);
      slices.emplace_back(kZeros, n, grpc::Slice::STATIC_SLICE);
      at += n;
    }
  };
  // `at` only moves forward, so the buffers must come in ascending offset order.
  memory->layout.visit_body([&](const std::uint8_t* data, std::size_t size, std::size_t offset) {
    pad_to(offset);
    slices.emplace_back(const_cast<std::uint8_t*>(data), size, release_memory, new SharedMemory(memory));
    at += size;
  });
  // Trailing padding counts too: the length already written in the head promises exactly `body`
  // bytes.
  pad_to(body);

  BatchMessage message;
  // Tags and lengths are not counted: a 300-byte header and a 1000-byte body give 1300, while the
  // message takes 1307.
  message.ipc_bytes = header.size() + body;
  message.bytes = grpc::ByteBuffer(slices.data(), slices.size());
  return message;
}

namespace {

plat::arrow::RecordBatchPtr rows_of(const plat::arrow::RecordBatchPtr& batch, std::int64_t first, std::int64_t count) {
  std::vector<plat::arrow::Array> columns;
  columns.reserve(batch->num_columns());
  for (const auto& column : batch->columns()) columns.push_back(column.slice(first, count));
  return std::make_shared<const plat::arrow::RecordBatch>(batch->schema(), std::move(columns), count);
}

// Appends the messages of `batch` to `out`, cutting it into runs of rows while a message is too large.
plat::Status add_messages(const plat::arrow::RecordBatchPtr& batch, std::size_t max_bytes, BatchMessages& out) {
  auto whole = batch_message(batch);
  if (!whole) return plat::fail(whole.error());
  const std::int64_t rows = batch->num_rows();
  // A batch of one row or none cannot be cut, so it goes out whole even above the limit.
  if (whole->ipc_bytes <= max_bytes || rows <= 1) {
    out.ipc_bytes += whole->ipc_bytes;
    out.parts.push_back(std::move(whole->bytes));
    return {};
  }
  // Runs of about equal size by the average row; a run that is still too large is cut again.
  const auto pieces = static_cast<std::int64_t>((whole->ipc_bytes + max_bytes - 1) / max_bytes);
  // Both divisions round up: 10 rows in 2500 bytes with a limit of 1000 make 3 pieces of at most 4
  // rows, cut as 4, 4 and 2. The limit must not be zero, as it is a divisor.
  const std::int64_t per_piece = std::max<std::int64_t>(1, (rows + pieces - 1) / pieces);
  for (std::int64_t first = 0; first < rows; first += per_piece) {
    const std::int64_t count = std::min(per_piece, rows - first);  // fewer than `rows`: two pieces at least
    if (auto st = add_messages(rows_of(batch, first, count), max_bytes, out); !st) return st;
  }
  return {};
}

}  // namespace

plat::Result<BatchMessages> batch_messages(const plat::arrow::RecordBatchPtr& batch, std::size_t max_bytes) {
  BatchMessages out;
  // A failure in a later run drops the parts already gathered, so the caller gets the whole batch
  // or an error.
  if (auto st = add_messages(batch, max_bytes, out); !st) return plat::fail(st.error());
  return out;
}

grpc::ByteBuffer serialized(const FlightData& message) {
  const std::string bytes = message.SerializeAsString();
  // The slice copies the string, so the buffer does not depend on `bytes` after return.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace tw::flight
