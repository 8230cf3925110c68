/*
 * Turns raw dialogue answers into values without reporting errors: a port that cannot be read
 * leaves the default, and other text is passed on as it stands. The functions share no state; only
 * the certificate search touches the file system, through paths relative to the working directory.
 */
#include "tidewright/src/setup/setup_answers.hpp"

#include <sys/stat.h>

#include <charconv>

#include "platform/text/unicode_space.hpp"

namespace tw {

PgwireAddress parse_pgwire_address(std::string_view answer) {
  PgwireAddress a;
  const auto colon = answer.rfind(':');
  if (colon == std::string_view::npos) {
    a.host = std::string(answer);
    return a;
  }
  a.host = std::string(answer.substr(0, colon));
  std::string_view port = answer.substr(colon + 1);
  // std::from_chars accepts no plus sign, so one is taken off here: "+7000" gives 7000, while
  // "++5" keeps its second plus and ends at 5432.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  std::uint16_t value = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  // Requiring ptr == end turns down trailing text such as "80x"; 70000 fails through ec as out of
  // range.
  if (!port.empty() && ec == std::errc() && ptr == end && port.front() != '-' && port.front() != '+') a.port = value;
  return a;
}

std::string invitation_id(std::string_view answer) {
  constexpr std::string_view marker = "invite=";
  if (const auto at = answer.rfind(marker); at != std::string_view::npos) answer.remove_prefix(at + marker.size());
  return std::string(plat::trim_unicode_white_space(answer));
}

bool is_local_server(std::string_view url) {
  return url.find("localhost") != std::string_view::npos || url.find("127.0.0.1") != std::string_view::npos;
}

std::optional<std::filesystem::path> find_ca_candidate() {
  const char* candidates[] = {"certs/server.crt", "../ingestion-agent/certs/server.crt",
                              "../../ingestion-agent/certs/server.crt"};
  for (const char* c : candidates) {
    struct stat st {};
    if (::stat(c, &st) != 0) continue;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(c, ec);
    if (ec) return std::filesystem::path(c);
    return canonical;
  }
  return std::nullopt;
}

}  // namespace tw
