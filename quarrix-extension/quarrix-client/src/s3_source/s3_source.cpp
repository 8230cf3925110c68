/*
 * Opens S3 objects and reads ranges of them. s3_head_object builds a client, asks for the object's
 * length and etag, and packs them with a derived version id into an S3Source. Reads then go
 * through s3_get_range, which sends the recorded etag and length along with each request and turns
 * failures into I/O errors. s3_source_id joins the version id to the location, so a new etag leads
 * to a different name.
 */
#include "quarrix-extension/quarrix-client/src/s3_source/s3_source.hpp"

#include <fmt/format.h>

#include "platform/s3/sigv4.hpp"
#include "platform/text/secret_string.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_task.hpp"

namespace quarrix::client {
namespace {

// Writes the length as eight bytes, lowest first, before the field. Without it, "ab" + "c" and "a"
// + "bc" would give the same bytes and so the same hash.
void append_field(std::string& out, std::string_view field) {
  const std::uint64_t n = field.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(field);
}

}  // namespace

std::string S3Source::debug_text() const { return fmt::format("S3Source(s3://{}/{}, {} bytes)", bucket_, key_, len_); }

IoResult<std::vector<std::uint8_t>> S3Source::read_range(std::uint64_t start, std::uint64_t end) const {
  return s3_get_range(*this, start, end);
}

std::string s3_version_id(std::string_view object_url, std::string_view key_id, std::string_view etag) {
  std::string bytes;
  // The 24 covers three 8-byte lengths, so the buffer never grows; growing would free an older
  // copy that the wipe below does not reach.
  bytes.reserve(24 + object_url.size() + key_id.size() + etag.size());
  append_field(bytes, object_url);
  append_field(bytes, key_id);
  append_field(bytes, etag);
  std::string hex = plat::s3::sha256_hex(bytes);
  plat::wipe_string(bytes);
  // Keeps 16 hex digits, 64 bits of the hash.
  hex.resize(16);
  return hex;
}

std::string s3_source_id(std::string_view location, const S3Source& source) {
  return std::string(location) + "#" + source.version_id();
}

IoResult<std::shared_ptr<S3Source>> s3_head_object(std::string_view bucket, std::string_view key,
                                                   const std::optional<S3ClientOptions>& options) {
  auto handle = build_s3_client(options);
  if (!handle) return io_fail(handle.error());
  plat::s3::S3Client client = std::move(handle->client);
  handle->runtime.reset();  // the client keeps its own reference

  auto head = client.head_object(bucket, key);
  if (!head) {
    return io_fail(IoError::other(fmt::format("S3 HEAD failed for bucket={} key={} [{}]: {}", bucket, key,
                                              plat::s3::config_summary(options), head.error().describe())));
  }
  const auto& credentials = client.config().credentials;
  const std::string_view key_id = credentials ? std::string_view(credentials->key_id.expose()) : std::string_view();
  const std::string url = client.object_url(bucket, key).value_or(std::string());
  // Has to be computed before the return statement moves the client and the etag, since key_id is
  // only a view into the client's credentials.
  std::string version = s3_version_id(url, key_id, head->etag);
  return std::make_shared<S3Source>(std::string(bucket), std::string(key), std::move(client),
                                    head->content_length.value_or(0), std::move(head->etag), std::move(version));
}

IoResult<std::vector<std::uint8_t>> s3_get_range(const S3Source& source, std::uint64_t start, std::uint64_t end) {
  // An empty or reversed range gives an empty result without a request.
  if (start >= end) return std::vector<std::uint8_t>{};
  if (auto runtime = s3_runtime(); !runtime) return io_fail(runtime.error());
  const plat::s3::RangeRead range{start, end, source.len(), source.etag()};
  auto bytes = source.client().get_object_range(source.bucket(), source.key(), range);
  if (bytes) return std::move(*bytes);
  const plat::s3::S3Failure& f = bytes.error();
  using plat::s3::FailureClass;
  switch (f.cls) {
    case FailureClass::StreamingError:
      return io_fail(IoError::other(fmt::format("S3 body read: {}", f.class_text())));
    // The message gives the received count beside the range: for 100..200, anything but 100 bytes
    // is an error and no partial data is returned.
    case FailureClass::WrongLength:
      return io_fail(IoError::other(fmt::format("S3 GET range returned {} bytes for range {}..{}", f.received, start, end)));
    case FailureClass::ObjectChanged:
      return io_fail(IoError::other(
          fmt::format("S3 object changed since it was opened: s3://{}/{}", source.bucket(), source.key())));
    default:
      return io_fail(IoError::other(fmt::format("S3 GET range failed: {}", f.class_text())));
  }
}

}  // namespace quarrix::client
