#pragma once
// A byte source over one S3 object. Connecting sends one HEAD for the object's length and entity tag;
// every ranged read is one GET that must answer exactly the asked bytes of that same object version
// (the entity tag is sent as If-Match and checked on the answer).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/s3/s3_client.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_client_options.hpp"

namespace quarrix::client {

class S3Source final : public ByteSource {
 public:
  // `version_id` is the 16 hexadecimal digits that tell this object version, endpoint and key id apart
  // (s3_version_id).
  S3Source(std::string bucket, std::string key, plat::s3::S3Client client, std::uint64_t len, std::string etag,
           std::string version_id)
      : bucket_(std::move(bucket)),
        key_(std::move(key)),
        client_(std::move(client)),
        len_(len),
        etag_(std::move(etag)),
        version_id_(std::move(version_id)) {}

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }
  const plat::s3::S3Client& client() const { return client_; }
  // The entity tag of the HEAD answer, quotes included; empty when the answer had none.
  const std::string& etag() const { return etag_; }
  const std::string& version_id() const { return version_id_; }

  // S3Source(s3://bucket/key, N bytes)
  std::string debug_text() const override;
  // s3_get_range.
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override;
  // Answered without a request: the HEAD's Content-Length, 0 when it had none.
  std::uint64_t len() const override { return len_; }
  // Read-ahead belongs to the RAM cache above this source.
  void prefetch(std::span<const SourceRange>) const override {}

 private:
  std::string bucket_;
  std::string key_;
  plat::s3::S3Client client_;
  std::uint64_t len_;
  std::string etag_;
  std::string version_id_;
};

// Connects: builds a client from `options` (or the default chain) and sends one HEAD. A failed HEAD is
// an error of kind other: "S3 HEAD failed for bucket={} key={} [{}]: {}" with the settings summary
// (never a key, secret or token), the failure's class text and each cause behind " | caused by: ".
// A runtime that could not be created gives its stored text unchanged.
IoResult<std::shared_ptr<S3Source>> s3_head_object(std::string_view bucket, std::string_view key,
                                                   const std::optional<S3ClientOptions>& options);

// The bytes [start, end) with one ranged GET; an empty range sends nothing. Errors, all of kind other:
// the runtime's stored creation text; "S3 GET range failed: {class}"; "S3 body read: streaming error";
// "S3 GET range returned {} bytes for range {}..{}" when the answer is not exactly the range;
// "S3 object changed since it was opened: s3://{}/{}" when its entity tag differs from the HEAD's.
IoResult<std::vector<std::uint8_t>> s3_get_range(const S3Source& source, std::uint64_t start, std::uint64_t end);

// 16 lower-case hexadecimal digits of the SHA-256 of the object URL, the key id and the entity tag,
// each preceded by its length: different endpoints, credentials or object versions never share it.
std::string s3_version_id(std::string_view object_url, std::string_view key_id, std::string_view etag);

// The name under which the caches know a connected source: the location, "#" and its version id.
std::string s3_source_id(std::string_view location, const S3Source& source);

}  // namespace quarrix::client
