#pragma once
// Request signing with AWS Signature Version 4 for S3: the canonical request, the string to sign, the
// derived signing key and the Authorization header. Signing keys and the canonical request (which holds
// the session token) are wiped once used.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/secret_string.hpp"

namespace plat::s3 {

struct Credentials {
  SecretString key_id;
  SecretString secret;
  std::optional<SecretString> session_token;
};

// Percent-encodes every byte outside A-Za-z0-9 and "-._~" as %XX (upper-case hex); "/" is kept when
// `keep_slash`. Nothing else is changed: no "." or ".." segment is resolved, no "//" merged.
std::string uri_encode(std::string_view text, bool keep_slash);

// Lower-case hex of the SHA-256 of `data`.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// The hex SHA-256 of an empty payload.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningRequest {
  std::string_view method;
  std::string_view canonical_uri;  // the path exactly as sent
  std::string_view canonical_query;  // already sorted and encoded; empty for none
  // Headers to sign with lower-case names; their order does not matter.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload_hash;
  std::string_view region;
  std::string_view service = "s3";
  std::string_view amz_date;  // "YYYYMMDDTHHMMSSZ"
};

// The value of the Authorization header.
std::string authorization_header(const SigningRequest& request, const Credentials& credentials);

// "YYYYMMDDTHHMMSSZ" of a Unix time in seconds.
std::string amz_date(std::int64_t unix_seconds);

}  // namespace plat::s3
