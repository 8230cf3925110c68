/*
 * Derives the cache key of an index location and recognises the keys that belong to it. A local
 * path is resolved to its canonical form, while an S3 location is kept as written. When options
 * accompany an S3 location, a hash over its credentials and connection settings is appended, so
 * different settings lead to separate entries. is_key_of_location reads that layout back, so it
 * must change together with index_cache_key_of.
 */
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/text/utf8.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix::client {
namespace {

constexpr std::string_view kS3Scheme = "s3://";
constexpr std::string_view kCredMarker = "_cred_";

// The closing byte 0xFF cannot occur in valid UTF-8 and marks where a text ends: "ab" then "c"
// gives other bytes than "a" then "bc".
void append_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(static_cast<char>(0xFF));
}

// Shifts out the lowest byte first, so the result does not depend on the machine's byte order: 1
// becomes 01 followed by seven zero bytes.
void append_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The two overloads let append_optional_text accept plain and secret strings alike.
std::string_view text_of(const std::string& text) { return text; }
std::string_view text_of(const plat::SecretString& text) { return text.expose(); }

// A leading 0 or 1 keeps an absent text apart from an empty one: absent is eight zero bytes, empty
// is the number 1 and then 0xFF.
template <typename Text>
void append_optional_text(std::string& out, const std::optional<Text>& text) {
  if (!text) {
    append_u64_le(out, 0);
    return;
  }
  append_u64_le(out, 1);
  append_text(out, text_of(*text));
}

}  // namespace

bool is_s3_location(std::string_view location) { return location.substr(0, kS3Scheme.size()) == kS3Scheme; }

std::optional<S3Url> parse_s3_url(std::string_view location) {
  if (!is_s3_location(location)) return std::nullopt;
  const std::string_view rest = location.substr(kS3Scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  S3Url url{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (url.bucket.empty() || url.key.empty()) return std::nullopt;
  return url;
}

// Throws std::runtime_error when OpenSSL cannot provide or complete the hash, unlike the functions
// here that return a Result.
std::uint64_t siphash13_zero_key(std::string_view bytes) {
  using CtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  // Fetched once: a fetch searches the provider store under its lock. Kept for the process's life.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) throw std::runtime_error("SipHash is not available from OpenSSL");
  CtxPtr ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  if (!ctx) throw std::runtime_error("cannot create a SipHash context");
  // One compression round, three finalization rounds and an 8-byte digest. The variables must
  // outlive EVP_MAC_init, because params holds pointers to them.
  unsigned int c_rounds = 1, d_rounds = 3, size = 8;
  std::array<unsigned char, 16> key{};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> digest{};
  std::size_t out_len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), digest.data(), &out_len, digest.size()) != 1 || out_len != digest.size()) {
    throw std::runtime_error("SipHash computation failed");
  }
  std::uint64_t v = 0;
  // Reads the digest as little-endian, from the last byte down: 01 02 followed by zeros becomes
  // 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  return v;
}

// Field order and encoding are part of the identity; changing either gives the same options a
// different key.
std::uint64_t credential_identity(const S3ClientOptions& o) {
  std::string bytes;
  // Sized up front so that no partial copy of the secret is left behind by a reallocation.
  const auto opt_len = [](const auto& t) { return 9 + (t ? t->size() : 0); };
  // The 3 covers the end bytes of the three plain texts. An optional text needs up to 9 bytes
  // besides its content, 8 for the flag and 1 for the end, and use_ssl needs up to 9 as well. A
  // field added below must be counted here too.
  bytes.reserve(o.key_id.size() + o.secret.size() + o.region.size() + 3 + opt_len(o.session_token) +
                opt_len(o.endpoint) + opt_len(o.url_style) + 9);
  append_text(bytes, o.key_id.expose());
  append_text(bytes, o.secret.expose());
  append_optional_text(bytes, o.session_token);
  append_text(bytes, o.region);
  append_optional_text(bytes, o.endpoint);
  append_optional_text(bytes, o.url_style);
  // Keeps three states apart: unset is the number 0 alone, while false and true are the number 1
  // followed by a byte 0 or 1.
  if (o.use_ssl) {
    append_u64_le(bytes, 1);
    bytes.push_back(*o.use_ssl ? 1 : 0);
  } else {
    append_u64_le(bytes, 0);
  }
  const std::uint64_t id = siphash13_zero_key(bytes);
  // The buffer held the secret: wipe it before it is released.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return id;
}

Result<std::string> canonical_index_path(std::string_view location) {
  if (!plat::is_valid_utf8(location)) {
    return fail(QuarrixError::invalid_argument("path contains invalid UTF-8: " + quoted_text(location)));
  }
  if (is_s3_location(location)) return std::string(location);
  const std::string path(location);
  // With a null buffer, realpath allocates the result with malloc, hence std::free as the deleter.
  // It follows links and fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return fail(QuarrixError::invalid_argument("cannot canonicalize path " + quoted_text(location) + ": " +
                                               IoError::from_errno(err).text()));
  }
  return std::string(resolved.get());
}

Result<std::string> index_cache_key(std::string_view location, const std::optional<S3ClientOptions>& options) {
  auto key = canonical_index_path(location);
  if (!key) return key;
  return index_cache_key_of(std::move(*key), location, options);
}

// path_key must already be the canonical form of location. Options are ignored for a local path,
// so its key is the path alone.
std::string index_cache_key_of(std::string path_key, std::string_view location,
                               const std::optional<S3ClientOptions>& options) {
  if (options && is_s3_location(location)) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(credential_identity(*options)));
    path_key.append(kCredMarker);
    path_key.append(hex, 16);
  }
  return path_key;
}

// A shared prefix is not enough: for "/a/b", the key "/a/bc" leaves "c", which is neither empty
// nor a credential suffix, and is refused.
bool is_key_of_location(std::string_view key, std::string_view location_key) {
  if (key.substr(0, location_key.size()) != location_key) return false;
  std::string_view rest = key.substr(location_key.size());
  if (rest.empty()) return true;
  if (rest.substr(0, kCredMarker.size()) != kCredMarker) return false;
  rest.remove_prefix(kCredMarker.size());
  if (rest.size() != 16) return false;
  for (char c : rest) {
    // Matches the lower-case digits that "%016llx" writes; upper-case ones are refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quarrix::client
