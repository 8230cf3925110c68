/*
 * Builds the connector that sends a HEAD request for the object and pairs the resulting source
 * with its version.
 */
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"

#include "quarrix-extension/quarrix-client/src/s3_source/s3_source.hpp"

namespace quarrix::client {

S3Connector default_s3_connector() {
  return [](const S3Url& url, const std::optional<S3ClientOptions>& options) -> IoResult<S3Connection> {
    auto source = s3_head_object(url.bucket, url.key, options);
    if (!source) return io_fail(std::move(source.error()));
    // Taken first, because the next line moves the source away.
    std::string version = (*source)->version_id();
    return S3Connection(std::move(*source), std::move(version));
  };
}

}  // namespace quarrix::client
