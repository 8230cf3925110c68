#pragma once
// From the configured Flight URL to the address gRPC connects to. The agent always speaks TLS:
// "grpc://" and "grpc+tls://" both become "https://", and only "https://" URLs are accepted.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw::flight {

// Every "grpc://" replaced by "https://", then every "grpc+tls://" likewise; other text unchanged.
std::string rewrite_flight_url(std::string_view url);

struct FlightEndpoint {
  std::string host;  // as written in the URL; an IPv6 address keeps its brackets
  std::uint16_t port = 443;
  // "host:port", the channel target handed to gRPC.
  std::string target() const;
  // The host without IPv6 brackets, the name the server's certificate is checked against.
  std::string host_name() const;
};

// "https://HOST[:PORT][/]"; HOST is a name, an IPv4 address or a bracketed IPv6 address.
// Anything else fails with "Invalid Flight URL {}: {}".
plat::Result<FlightEndpoint> parse_flight_endpoint(std::string_view url);

}  // namespace tw::flight
