/*
 * Splits an endpoint URL into checked parts and builds from them the address of one object.
 * parse_endpoint() runs once per configuration, and locate_object() then combines its Endpoint
 * with a bucket and a key. The canonical path made there goes unchanged into the URL, so the path
 * that is signed and the path that is sent are the same bytes.
 */
#include "platform/s3/s3_address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "platform/s3/sigv4.hpp"

namespace plat::s3 {

Result<Endpoint> parse_endpoint(std::string_view url) {
  Endpoint e;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("endpoint URL has no scheme", ErrorKind::InvalidInput);
  e.scheme = std::string(url.substr(0, sep));
  if (e.scheme != "http" && e.scheme != "https") {
    return fail("endpoint URL scheme must be http or https", ErrorKind::InvalidInput);
  }
  std::string_view rest = url.substr(sep + 3);
  // Without a slash, path_at is npos, and substr(0, npos) takes the whole rest as the authority.
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // Checked before the split at the colon, since "user:word@host" would otherwise read as host
  // "user" with a bad port.
  if (authority.find('@') != std::string_view::npos) {
    return fail("endpoint URL must not carry user info", ErrorKind::InvalidInput);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail("endpoint URL must not carry a query or fragment", ErrorKind::InvalidInput);
  }
  std::string_view host = authority;
  std::string_view port;
  bool port_given = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("endpoint URL has an unclosed IPv6 address", ErrorKind::InvalidInput);
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("endpoint URL has a malformed host", ErrorKind::InvalidInput);
      port = after.substr(1);
      port_given = true;
    }
    // inet_pton() wants the address without brackets, while host keeps them for the URL and the
    // Host header.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) {
      return fail("endpoint URL has an invalid IPv6 address", ErrorKind::InvalidInput);
    }
    e.host_is_ip = true;
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      port_given = true;
    }
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
      if (!ok) return fail("endpoint URL has an invalid host name", ErrorKind::InvalidInput);
    }
    in_addr a4{};
    // An IPv4 address passes the character check above as a name, so it is recognised here; a
    // bucket label cannot be put in front of it.
    e.host_is_ip = ::inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
  }
  if (host.empty()) return fail("endpoint URL has no host", ErrorKind::InvalidInput);
  e.host = std::string(host);
  if (port_given) {
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole port text must be a number from 1 to 65535, so "host:" and "host:80x" are both
    // refused.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return fail("endpoint URL has an invalid port", ErrorKind::InvalidInput);
    }
    e.port = p;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  e.path_prefix = std::string(path);
  return e;
}

std::string default_endpoint(std::string_view region) {
  return "https://s3." + std::string(region) + ".amazonaws.com";
}

bool valid_region(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_host_label(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    // A dot is refused, so a bucket such as "my.bucket" is addressed by path.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

ObjectAddress locate_object(const Endpoint& endpoint, bool path_style, std::string_view bucket,
                            std::string_view key) {
  const bool virtual_host = !path_style && is_host_label(bucket) && !endpoint.host_is_ip;
  std::string host = virtual_host ? std::string(bucket) + "." + endpoint.host : endpoint.host;
  const unsigned default_port = endpoint.scheme == "https" ? 443 : 80;
  std::string authority = host;
  if (endpoint.port) authority += ":" + std::to_string(*endpoint.port);
  ObjectAddress a;
  a.host_header = (endpoint.port && *endpoint.port != default_port) ? authority : host;
  a.canonical_uri = endpoint.path_prefix;
  // For path style, prefix "/p", bucket "b" and key "x/y" give "/p/b/x/y"; with a virtual host the
  // same key gives "/p/x/y".
  if (!virtual_host) a.canonical_uri += "/" + uri_encode(bucket, false);
  a.canonical_uri += "/" + uri_encode(key, true);
  a.url = endpoint.scheme + "://" + authority + a.canonical_uri;
  return a;
}

}  // namespace plat::s3
