#pragma once
// Where an S3 request goes: the endpoint URL taken apart, and the URL, Host header and canonical path of
// one object under virtual-hosted or path-style addressing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace plat::s3 {

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as in the URL; an IPv6 address keeps its brackets
  std::optional<unsigned> port;
  std::string path_prefix;  // "" or "/..." without a trailing slash
  bool host_is_ip = false;
};

// Only http and https; no user info, query or fragment. Error texts never repeat the URL.
Result<Endpoint> parse_endpoint(std::string_view url);

// "https://s3.{region}.amazonaws.com".
std::string default_endpoint(std::string_view region);

// A region is one or more of A-Z a-z 0-9 "-".
bool valid_region(std::string_view region);

// A bucket that can lead a host name: 1 to 63 of a-z 0-9 "-", not starting or ending with "-".
bool is_host_label(std::string_view bucket);

struct ObjectAddress {
  std::string url;
  std::string host_header;  // host with its port when the port is not the scheme's default
  std::string canonical_uri;  // the path as sent
};

// Virtual-hosted when not `path_style`, the bucket is a host label and the host is not an IP address;
// else path style. The key is percent-encoded with "/" kept and nothing normalised.
ObjectAddress locate_object(const Endpoint& endpoint, bool path_style, std::string_view bucket,
                            std::string_view key);

}  // namespace plat::s3
