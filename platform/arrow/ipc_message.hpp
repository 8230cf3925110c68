#pragma once
// IPC messages: a flatbuffer `Message` (the metadata) plus, for record batches, a body holding
// the column buffers. These are the pieces a Flight `FlightData` carries as `data_header` and
// `data_body`; ipc_stream.hpp frames them into the stream format.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/buffer.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow {

struct IpcWriteOptions {
  // Every body buffer starts at a multiple of this many bytes and the body is padded to it.
  // The format needs 8; 64 matches what some producers use by default.
  std::size_t alignment = 8;
};

struct EncodedMessage {
  // The flatbuffer Message, unpadded.
  std::vector<std::uint8_t> metadata;
  // The body (empty for a schema message); its length is a multiple of the alignment.
  std::vector<std::uint8_t> body;
};

EncodedMessage encode_schema_message(const Schema& schema);

// A record-batch message laid out but its body not yet written, so that the body can go straight
// into memory of the caller's choosing. It points into the batch's buffers: the batch must outlive it.
class RecordBatchLayout {
 public:
  static Result<RecordBatchLayout> make(const RecordBatch& batch, const IpcWriteOptions& options = {});

  // The flatbuffer Message, unpadded.
  std::vector<std::uint8_t>& metadata() { return metadata_; }
  const std::vector<std::uint8_t>& metadata() const { return metadata_; }
  // A multiple of the alignment.
  std::size_t body_length() const;
  // Writes the body, `body_length()` bytes with its padding, to `out`.
  void write_body(std::uint8_t* out) const;
  // The body's bytes as pieces in order, each with its offset in the body; the gaps between them and
  // after the last are zero padding. The pieces live as long as the batch and this layout (or a
  // copy of it).
  void visit_body(const std::function<void(const std::uint8_t* data, std::size_t size, std::size_t offset)>& piece) const;

 private:
  struct Body;
  RecordBatchLayout() = default;

  std::vector<std::uint8_t> metadata_;
  std::shared_ptr<const Body> body_;
};

Result<EncodedMessage> encode_record_batch_message(const RecordBatch& batch, const IpcWriteOptions& options = {});

enum class MessageType { Schema, DictionaryBatch, RecordBatch, Other };

struct MessageInfo {
  MessageType type;
  std::int64_t body_length;
  std::int64_t length = 0;  // rows of a record batch
};

// Verifies the flatbuffer and reads the header type and body length (checked to be >= 0).
Result<MessageInfo> inspect_message(std::span<const std::uint8_t> metadata);

Result<SchemaPtr> decode_schema_message(std::span<const std::uint8_t> metadata);
// `body` holds the message body; the batch's arrays share its memory where it is aligned.
Result<RecordBatchPtr> decode_record_batch_message(std::span<const std::uint8_t> metadata, const BufferPtr& body,
                                                   const SchemaPtr& schema);

}  // namespace plat::arrow
