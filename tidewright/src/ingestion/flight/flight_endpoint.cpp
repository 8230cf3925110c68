/*
 * Turns a configured Flight URL into a host and a port in two steps: the scheme is rewritten to
 * https, then the result is parsed. The rewrite has to come first, because the parser refuses a
 * grpc scheme. Parsing stops at the first fault and returns it as an InvalidInput error quoting
 * the URL it was given.
 */
#include "tidewright/src/ingestion/flight/flight_endpoint.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tw::flight {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps past the inserted text, so a replacement that contains `from` is not matched again.
    at += to.size();
  }
  return text;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

std::string rewrite_flight_url(std::string_view url) {
  return replace_all(replace_all(std::string(url), "grpc://", "https://"), "grpc+tls://", "https://");
}

std::string FlightEndpoint::target() const { return fmt::format("{}:{}", host, port); }

std::string FlightEndpoint::host_name() const {
  // "[::1]" gives "::1"; the parser lets an opening bracket through only with its closing one.
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

plat::Result<FlightEndpoint> parse_flight_endpoint(std::string_view url) {
  const auto invalid = [&](std::string_view why) {
    return plat::fail(fmt::format("Invalid Flight URL {}: {}", url, why), plat::ErrorKind::InvalidInput);
  };
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return invalid("the scheme must be grpc, grpc+tls or https");
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return invalid("no host");

  FlightEndpoint endpoint;
  std::string_view after_host;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return invalid("bad IPv6 address");
    for (char c : rest.substr(1, close - 1)) {
      if (!is_ipv6_char(c)) return invalid("bad IPv6 address");
    }
    endpoint.host = std::string(rest.substr(0, close + 1));
    after_host = rest.substr(close + 1);
  } else {
    const auto colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return invalid("no host");
    for (char c : host) {
      if (!is_name_char(c)) return invalid("bad host name");
    }
    endpoint.host = std::string(host);
    // The colon stays in, so "h:" is told apart from "h": the first is a bad port, the second
    // keeps the default 443.
    after_host = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (after_host.empty()) return endpoint;
  if (after_host.front() != ':' || after_host.size() == 1) return invalid("bad port");
  const std::string_view digits = after_host.substr(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first non-digit, so "80x" is caught only by comparing `end`.
  // The range check must precede the cast, which would turn 65536 into 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return invalid("bad port");
  }
  endpoint.port = static_cast<std::uint16_t>(value);
  return endpoint;
}

}  // namespace tw::flight
