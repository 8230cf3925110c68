#pragma once
// How the bundle opener reaches an object in S3 storage: a process-wide connector that turns a parsed
// "s3://" location and its settings into a connected byte source over the object. The S3 source
// library provides the real connector (default_s3_connector); tests may install their own.

#include <functional>
#include <string>
#include <optional>

#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

namespace quarrix::client {

// A connected object: the source over it and the version that tells this object, endpoint and key id
// apart from others under the same location (16 lower-case hexadecimal digits; empty when the
// connector knows none). The caches keep the bytes of each version apart: the RAM cache under
// "{location}#{version}", the temporary files in the version's directory below the location's.
struct S3Connection {
  S3Connection() = default;
  S3Connection(SharedByteSource s, std::string v = {}) : source(std::move(s)), version(std::move(v)) {}
  SharedByteSource source;
  std::string version;
};

// Connects one object: one request that learns its length, then a source over it. A failure is the
// I/O error whose text the opener reports after "S3 source error: ".
using S3Connector = std::function<IoResult<S3Connection>(const S3Url& url,
                                                         const std::optional<S3ClientOptions>& options)>;

// The connector built into this program: one HEAD through our S3 client (s3_head_object).
S3Connector default_s3_connector();

// Replaces the process-wide connector (an empty function restores the default one); returns the
// previous one. Safe to call while other threads connect.
S3Connector set_s3_connector(S3Connector connector);

// Connects through the current process-wide connector.
IoResult<S3Connection> connect_s3_source(const S3Url& url, const std::optional<S3ClientOptions>& options);

}  // namespace quarrix::client
