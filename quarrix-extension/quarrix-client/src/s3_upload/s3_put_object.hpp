#pragma once
// The client's one write to object storage: a whole in-memory buffer (in practice a bundle) stored as
// one object with a single PUT.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/s3/s3_client.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_client_options.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

// Stores `body` under bucket/key. The caller's buffer is only read during the call. A failure is an
// I/O error of kind other: "S3 PUT failed: " + the failure's text, then "\n  caused by: " + each cause,
// outermost first.
IoStatus s3_put_object(const plat::s3::S3Client& client, std::string_view bucket, std::string_view key,
                       std::span<const std::uint8_t> body);

// The same with a client built from `options` (absent: the default chain); a client that cannot be
// built returns that error unchanged.
IoStatus s3_put_object(std::string_view bucket, std::string_view key, std::span<const std::uint8_t> body,
                       const std::optional<S3ClientOptions>& options);

// The message of a failed PUT (see above).
std::string s3_put_failure_text(const plat::s3::S3Failure& failure);

}  // namespace quarrix::client
