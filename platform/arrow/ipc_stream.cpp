/*
 * Turns a schema and its record batches into one framed byte stream and reads such a stream back.
 * The writer's constructor puts the schema message first, each write appends a batch and finish
 * closes the stream. The reader moves position_ forward over one buffer: open consumes the schema
 * message, then each next call takes one message through read_message and decodes it by its type.
 */
#include "platform/arrow/ipc_stream.hpp"

#include <cstring>

namespace plat::arrow {

namespace {

// Read as an int32 this is -1, which is no valid length, so the reader can tell the marker from
// the bare length of the older framing.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);  // the format is little-endian, as is every target we build for
  out.insert(out.end(), bytes, bytes + 4);
}

Error truncated(const std::string& what) { return Error("truncated IPC stream: " + what, ErrorKind::Parse); }

}  // namespace

void append_framed_message(const EncodedMessage& message, std::vector<std::uint8_t>& out) {
  // Rounds up to a multiple of 8: 13 bytes of metadata give 20 / 8 * 8 = 16, so three zero bytes
  // follow, while 16 stays 16. The length written is the padded one, because the reader skips
  // exactly that many bytes to reach the body.
  const auto padded = (message.metadata.size() + 7) / 8 * 8;
  append_u32(out, kContinuation);
  append_u32(out, static_cast<std::uint32_t>(padded));
  out.insert(out.end(), message.metadata.begin(), message.metadata.end());
  out.resize(out.size() + (padded - message.metadata.size()), 0);
  out.insert(out.end(), message.body.begin(), message.body.end());
}

// Read_message takes a zero length as the end. A message with empty metadata would start with the
// same eight bytes and end the stream early.
void append_end_of_stream(std::vector<std::uint8_t>& out) {
  append_u32(out, kContinuation);
  append_u32(out, 0);
}

IpcStreamWriter::IpcStreamWriter(SchemaPtr schema, IpcWriteOptions options)
    : schema_(std::move(schema)), options_(options) {
  // Uses the member because the parameter has been moved from; the schema must not be null.
  append_framed_message(encode_schema_message(*schema_), bytes_);
}

Status IpcStreamWriter::write(const RecordBatch& batch) {
  // Metadata counts in this comparison, so a batch whose fields match but whose metadata differs
  // is refused.
  if (!batch.schema()->equals(*schema_)) {
    return fail("record batch schema does not match the IPC stream schema", ErrorKind::InvalidInput);
  }
  // Encoding comes before any append, so a batch that fails to encode leaves bytes_ as it was.
  auto message = encode_record_batch_message(batch, options_);
  if (!message) return fail(message.error());
  append_framed_message(*message, bytes_);
  return {};
}

// Call this once and last: the schema message leaves with the moved bytes, and a later write would
// not put it back.
std::vector<std::uint8_t> IpcStreamWriter::finish() {
  append_end_of_stream(bytes_);
  return std::move(bytes_);
}

Result<std::vector<std::uint8_t>> write_ipc_stream(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches,
                                                   const IpcWriteOptions& options) {
  IpcStreamWriter writer(schema, options);
  for (const auto& batch : batches) {
    if (auto written = writer.write(*batch); !written) return fail(written.error());
  }
  return writer.finish();
}

// Copies the bytes, since batches may point into the stream's memory and must not depend on the
// caller's span.
Result<IpcStreamReader> IpcStreamReader::open(std::span<const std::uint8_t> stream) {
  return open(Buffer::copy_of(stream));
}

Result<IpcStreamReader> IpcStreamReader::open(BufferPtr stream) {
  IpcStreamReader reader(std::move(stream));
  auto message = reader.read_message();
  if (!message) return fail(message.error());
  if (!*message) return fail("IPC stream without a schema", ErrorKind::Parse);
  if ((*message)->info.type != MessageType::Schema) {
    return fail("IPC stream does not start with a schema message", ErrorKind::Parse);
  }
  auto schema = decode_schema_message((*message)->metadata);
  if (!schema) return fail(schema.error());
  reader.schema_ = std::move(*schema);
  return reader;
}

Result<std::optional<IpcStreamReader::RawMessage>> IpcStreamReader::read_message() {
  const auto* bytes = stream_->data();
  const auto size = stream_->size();
  // Position_ advances only after a check against this value, so the unsigned subtraction cannot
  // wrap.
  auto remaining = [&] { return size - position_; };
  if (remaining() == 0) return std::nullopt;  // no end-of-stream marker: the bytes simply end
  if (remaining() < 4) return fail(truncated("partial message length"));
  std::uint32_t word;
  std::memcpy(&word, bytes + position_, 4);
  position_ += 4;
  if (word == kContinuation) {
    if (remaining() < 4) return fail(truncated("partial message length"));
    std::memcpy(&word, bytes + position_, 4);
    position_ += 4;
  }
  const auto length = static_cast<std::int32_t>(word);  // older writers omit the continuation marker
  if (length == 0) return std::nullopt;
  // Must come before the casts to size_t, where a negative length would become a huge one. Two
  // markers in a row end up here as -1.
  if (length < 0) return fail("invalid IPC stream: negative message length", ErrorKind::Parse);
  if (static_cast<std::size_t>(length) > remaining()) return fail(truncated("message metadata cut short"));
  // A view into stream_, not a copy, so it is valid only while that buffer lives.
  std::span<const std::uint8_t> metadata(bytes + position_, static_cast<std::size_t>(length));
  position_ += static_cast<std::size_t>(length);
  auto info = inspect_message(metadata);
  if (!info) return fail(info.error());
  // As an unsigned value a negative body length becomes huge, so it is refused here too.
  if (static_cast<std::uint64_t>(info->body_length) > remaining()) return fail(truncated("message body cut short"));
  auto body = Buffer::slice(stream_, position_, static_cast<std::size_t>(info->body_length));
  position_ += static_cast<std::size_t>(info->body_length);
  return RawMessage{metadata, std::move(body), *info};
}

Result<RecordBatchPtr> IpcStreamReader::next() {
  if (finished_) return RecordBatchPtr{};
  auto message = read_message();
  if (!message) {
    // Broken framing leaves no known start for a next message, so reading stops for good: later
    // calls return a null batch, not the error again.
    finished_ = true;
    return fail(message.error());
  }
  if (!*message) {
    finished_ = true;
    return RecordBatchPtr{};
  }
  // Position_ is already past this message, so after a refusal below the next call goes on with
  // the message that follows.
  switch ((*message)->info.type) {
    case MessageType::RecordBatch:
      return decode_record_batch_message((*message)->metadata, (*message)->body, schema_);
    case MessageType::DictionaryBatch:
      return fail("dictionary batches in IPC streams are not supported", ErrorKind::Unsupported);
    case MessageType::Schema:
      return fail("invalid IPC stream: a second schema message", ErrorKind::Parse);
    case MessageType::Other:
      break;
  }
  return fail("IPC message of an unsupported kind", ErrorKind::Unsupported);
}

// A null batch ends the loop; an error drops the batches read so far.
Result<std::vector<RecordBatchPtr>> IpcStreamReader::read_all() {
  std::vector<RecordBatchPtr> batches;
  while (true) {
    auto batch = next();
    if (!batch) return fail(batch.error());
    if (*batch == nullptr) return batches;
    batches.push_back(std::move(*batch));
  }
}

Result<IpcStreamContents> read_ipc_stream(std::span<const std::uint8_t> stream) {
  auto reader = IpcStreamReader::open(stream);
  if (!reader) return fail(reader.error());
  auto batches = reader->read_all();
  if (!batches) return fail(batches.error());
  return IpcStreamContents{reader->schema(), std::move(*batches)};
}

}  // namespace plat::arrow
