#pragma once
// Our S3 client: HEAD, ranged GET and single-request PUT of one object, signed with Signature Version 4
// and carried by libcurl on the S3 runtime. Calls block the calling thread (never a runtime worker)
// until the request has ended, retries included. The client is a cheap, copyable, thread-safe handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/s3_config.hpp"
#include "platform/s3/s3_error.hpp"
#include "platform/s3/s3_runtime.hpp"

namespace plat::s3 {

struct HeadObjectOutput {
  std::optional<std::uint64_t> content_length;
  std::string etag;  // as sent, quotes included
};

// One ranged read: [start, end) of an object of `object_length` bytes opened with entity tag `etag`.
// The answer must be 206 with exactly that Content-Range, or 200 when the range is the whole object;
// its body must be exactly end - start bytes and its entity tag the given one (also sent as If-Match).
// An empty `etag` checks no entity tag.
struct RangeRead {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t object_length = 0;
  std::string etag;
};

struct PutObjectOutput {
  std::string etag;
};

class S3Client {
 public:
  S3Client(std::shared_ptr<S3Runtime> runtime, ClientConfig config);

  S3Result<HeadObjectOutput> head_object(std::string_view bucket, std::string_view key) const;

  // An empty range returns an empty buffer without a request.
  S3Result<std::vector<std::uint8_t>> get_object_range(std::string_view bucket, std::string_view key,
                                                        const RangeRead& range) const;

  // The whole body in one request (no multipart upload).
  S3Result<PutObjectOutput> put_object(std::string_view bucket, std::string_view key,
                                       std::span<const std::uint8_t> body) const;

  const ClientConfig& config() const;
  const std::shared_ptr<S3Runtime>& runtime() const;

  // The URL a request for this object goes to; for diagnostics and tests.
  S3Result<std::string> object_url(std::string_view bucket, std::string_view key) const;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
};

}  // namespace plat::s3
