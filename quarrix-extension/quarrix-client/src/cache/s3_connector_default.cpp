#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"

namespace quarrix::client {

S3Connector default_s3_connector() {
  return [](const S3Url&, const std::optional<S3ClientOptions>&) -> IoResult<SharedByteSource> {
    return io_fail(IoError::other("S3 object storage is not available in this build"));
  };
}

}  // namespace quarrix::client
