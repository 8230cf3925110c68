#pragma once
// The IPC stream format: each message framed as the continuation marker 0xFFFFFFFF, an int32
// length of the metadata (padded to 8 bytes), the metadata and the body; first the schema, then
// the record batches, then the end-of-stream marker 0xFFFFFFFF 0x00000000.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/ipc_message.hpp"

namespace plat::arrow {

// Appends one framed message to `out`.
void append_framed_message(const EncodedMessage& message, std::vector<std::uint8_t>& out);
void append_end_of_stream(std::vector<std::uint8_t>& out);

// Writes a stream into memory.
class IpcStreamWriter {
 public:
  // Writes the schema message.
  explicit IpcStreamWriter(SchemaPtr schema, IpcWriteOptions options = {});

  // The batch's schema must equal the stream's.
  Status write(const RecordBatch& batch);
  // Appends the end-of-stream marker and hands out the stream; the writer is empty afterwards.
  std::vector<std::uint8_t> finish();

 private:
  SchemaPtr schema_;
  IpcWriteOptions options_;
  std::vector<std::uint8_t> bytes_;
};

Result<std::vector<std::uint8_t>> write_ipc_stream(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches,
                                                   const IpcWriteOptions& options = {});

// Reads a stream held in memory. The batches share the stream's memory where it is aligned.
class IpcStreamReader {
 public:
  // Reads up to and including the schema message.
  static Result<IpcStreamReader> open(BufferPtr stream);
  static Result<IpcStreamReader> open(std::span<const std::uint8_t> stream);

  const SchemaPtr& schema() const { return schema_; }
  // The next batch, or nullptr at the end-of-stream marker (or at the end of the bytes, which
  // older writers leave without a marker).
  Result<RecordBatchPtr> next();
  Result<std::vector<RecordBatchPtr>> read_all();

 private:
  struct RawMessage {
    std::span<const std::uint8_t> metadata;
    BufferPtr body;
    MessageInfo info;
  };

  explicit IpcStreamReader(BufferPtr stream) : stream_(std::move(stream)) {}
  // The next message, or nothing at the end of the stream.
  Result<std::optional<RawMessage>> read_message();

  BufferPtr stream_;
  std::size_t position_ = 0;
  SchemaPtr schema_;
  bool finished_ = false;
};

struct IpcStreamContents {
  SchemaPtr schema;
  std::vector<RecordBatchPtr> batches;
};
Result<IpcStreamContents> read_ipc_stream(std::span<const std::uint8_t> stream);

}  // namespace plat::arrow
