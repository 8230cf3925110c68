#include "tidewright/src/auth/server_url.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace tw {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

std::string url_host(std::string_view url) {
  const std::string low = lower(url.substr(0, 8));
  std::size_t start = 0;
  if (low.rfind("https://", 0) == 0) start = 8;
  else if (low.rfind("http://", 0) == 0) start = 7;
  else return {};
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

plat::Status check_server_url(std::string_view url) {
  if (lower(url.substr(0, 7)) != "http://") return {};
  if (is_loopback_host(url_host(url))) return {};
  return plat::fail(fmt::format("Refusing the plain http:// server URL '{}': the account password and TOTP codes "
                                "would travel unencrypted. Use an https:// URL.",
                                url),
                    plat::ErrorKind::InvalidInput);
}

}  // namespace tw
