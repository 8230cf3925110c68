/*
 * Computes the Authorization header for a request, along with the hashes, encoding and time text
 * that its inputs need. The request is first written in one canonical form and hashed; that hash,
 * the time and the scope make the string to sign. A chain of HMACs turns the secret into a key
 * bound to date, region and service, and this key signs the string. Both sides must build
 * identical bytes, so order, blanks and newlines all matter here.
 */
#include "platform/s3/sigv4.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

namespace plat::s3 {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Two digits per byte, high half first: 0xaf gives "af".
std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

using Mac = std::array<unsigned char, 32>;

Mac hmac(const unsigned char* key, std::size_t key_size, std::string_view data) {
  Mac out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &size) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

// Header values are trimmed and inner runs of blanks collapsed to one.
std::string canonical_value(std::string_view v) {
  // A blank is only remembered, and written once a further character follows. So "  a \t b "
  // becomes "a b": leading blanks meet an empty output and trailing ones are never written.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: with a signed char, 0xc3 would be negative and index outside the
  // digit table. Here it gives "%C3".
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xf]);
    }
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string amz_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  // gmtime_r gives UTC, which the closing "Z" states, and writes to the local tm, so threads do
  // not share a buffer. Second 0 gives "19700101T000000Z".
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string authorization_header(const SigningRequest& request, const Credentials& credentials) {
  // A copy is sorted, since the request is const and the signature needs the headers in name order
  // whatever order the caller used.
  auto headers = request.headers;
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string signed_headers;
  std::string canonical;
  canonical.append(request.method).push_back('\n');
  canonical.append(request.canonical_uri).push_back('\n');
  // An empty query still adds its newline; without it the later lines would shift and the
  // signature would differ.
  canonical.append(request.canonical_query).push_back('\n');
  for (const auto& [name, value] : headers) {
    canonical.append(name).push_back(':');
    canonical.append(canonical_value(value)).push_back('\n');
    // Names are joined in the same sorted order, as in "host;x-amz-date", with no semicolon at
    // either end.
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers.append(name);
  }
  // The header block ends with an empty line, after the newline of the last header. The payload
  // hash below closes the text without a newline.
  canonical.push_back('\n');
  canonical.append(signed_headers).push_back('\n');
  canonical.append(request.payload_hash);
  // The canonical request and the header copies may hold the session token.
  const std::string canonical_hash = sha256_hex(canonical);
  wipe_string(canonical);
  for (auto& h : headers) wipe_string(h.second);

  // The day alone, "YYYYMMDD", goes into the scope and the first key step, so both agree with the
  // full time in the string to sign.
  const std::string_view date = request.amz_date.substr(0, 8);
  std::string scope;
  scope.append(date).append("/").append(request.region).append("/").append(request.service).append("/aws4_request");
  std::string to_sign = "AWS4-HMAC-SHA256\n";
  to_sign.append(request.amz_date).append("\n").append(scope).append("\n").append(canonical_hash);

  std::string seed = "AWS4" + credentials.secret.expose();
  Mac k = hmac(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), date);
  wipe_string(seed);
  // Each result is the key of the next step: date, then region, service and "aws4_request".
  // Changing the order gives another key.
  for (std::string_view part : {request.region, request.service, std::string_view("aws4_request")}) {
    Mac next = hmac(k.data(), k.size(), part);
    // The assignment copies the array, so the old key, and then the spare copy in `next`, are
    // wiped separately.
    wipe_bytes(k.data(), k.size());
    k = next;
    wipe_bytes(next.data(), next.size());
  }
  const Mac signature = hmac(k.data(), k.size(), to_sign);
  wipe_bytes(k.data(), k.size());

  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out.append(credentials.key_id.expose()).append("/").append(scope);
  out.append(", SignedHeaders=").append(signed_headers);
  out.append(", Signature=").append(hex(signature.data(), signature.size()));
  return out;
}

}  // namespace plat::s3
