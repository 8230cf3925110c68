#pragma once
// How the bundle opener reaches an object in S3 storage: a process-wide connector that turns a parsed
// "s3://" location and its settings into a connected byte source over the object. The S3 source
// library provides the real connector (default_s3_connector); tests may install their own.

#include <functional>
#include <optional>

#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

namespace quarrix::client {

// Connects one object: one request that learns its length, then a source over it. A failure is the
// I/O error whose text the opener reports after "S3 source error: ".
using S3Connector = std::function<IoResult<SharedByteSource>(const S3Url& url,
                                                             const std::optional<S3ClientOptions>& options)>;

// The connector built into this program: until object storage is linked in, every connect fails with
// an I/O error of kind other, "S3 object storage is not available in this build".
S3Connector default_s3_connector();

// Replaces the process-wide connector (an empty function restores the default one); returns the
// previous one. Safe to call while other threads connect.
S3Connector set_s3_connector(S3Connector connector);

// Connects through the current process-wide connector.
IoResult<SharedByteSource> connect_s3_source(const S3Url& url, const std::optional<S3ClientOptions>& options);

}  // namespace quarrix::client
