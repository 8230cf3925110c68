/*
 * Sends a byte buffer as one PUT, through a client the caller holds or one built just for the
 * call, and flattens the failure's class and causes into a single I/O error text.
 */
#include "quarrix-extension/quarrix-client/src/s3_upload/s3_put_object.hpp"

#include "quarrix-extension/quarrix-client/src/s3_source/s3_task.hpp"

namespace quarrix::client {

std::string s3_put_failure_text(const plat::s3::S3Failure& failure) {
  std::string text = "S3 PUT failed: " + std::string(failure.class_text());
  for (const std::string& cause : failure.causes) text += "\n  caused by: " + cause;
  return text;
}

IoStatus s3_put_object(const plat::s3::S3Client& client, std::string_view bucket, std::string_view key,
                       std::span<const std::uint8_t> body) {
  auto put = client.put_object(bucket, key, body);
  if (!put) return io_fail(IoError::other(s3_put_failure_text(put.error())));
  return {};
}

IoStatus s3_put_object(std::string_view bucket, std::string_view key, std::span<const std::uint8_t> body,
                       const std::optional<S3ClientOptions>& options) {
  // The handle stays in scope until the PUT through its client has returned, so the client
  // outlives the request.
  auto handle = build_s3_client(options);
  if (!handle) return io_fail(handle.error());
  return s3_put_object(handle->client, bucket, key, body);
}

}  // namespace quarrix::client
