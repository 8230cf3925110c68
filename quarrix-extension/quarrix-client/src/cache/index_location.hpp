#pragma once
// Index locations: splitting "s3://" locations, the credential identity of S3 settings and the key
// under which the index cache keeps an opened location.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarrix-extension/quarrix-client/src/s3_source/s3_client_options.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

struct S3Url {
  std::string bucket;
  std::string key;
  friend bool operator==(const S3Url&, const S3Url&) = default;
};

// True when the location's first five bytes are exactly "s3://".
bool is_s3_location(std::string_view location);

// Bucket and key of "s3://bucket/key"; nothing when the scheme, the slash, the bucket or the key is
// missing.
std::optional<S3Url> parse_s3_url(std::string_view location);

// SipHash-1-3 with both keys zero over `bytes`.
std::uint64_t siphash13_zero_key(std::string_view bytes);

// A 64-bit digest that separates different S3 settings; the settings themselves never appear in it.
std::uint64_t credential_identity(const S3ClientOptions& options);

// The location's key without the credential part: an "s3://" location unchanged, anything else its
// canonical absolute path.
Result<std::string> canonical_index_path(std::string_view location);

// The full cache key: canonical_index_path, then for an "s3://" location opened with settings
// "_cred_" and the credential identity as 16 lower-case hexadecimal digits.
Result<std::string> index_cache_key(std::string_view location, const std::optional<S3ClientOptions>& options);

// The same from a canonical_index_path result already at hand.
std::string index_cache_key_of(std::string path_key, std::string_view location,
                               const std::optional<S3ClientOptions>& options);

// True when `key` is `location_key` or one of its credentialed variants.
bool is_key_of_location(std::string_view key, std::string_view location_key);

}  // namespace quarrix::client
