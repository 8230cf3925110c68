#pragma once
// How the dialogue reads its answers: the PGWire address, the invitation, the local-server test and
// the CA certificate candidates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct PgwireAddress {
  std::string host;
  std::uint16_t port = 5432;
};

// Split at the last ':'; a port that is not a decimal 16-bit number (an optional leading '+'
// allowed), or no ':' at all, gives 5432.
PgwireAddress parse_pgwire_address(std::string_view answer);

// The text after the last "invite=", or the whole answer, stripped of white space.
std::string invitation_id(std::string_view answer);

// A server URL that contains "localhost" or "127.0.0.1".
bool is_local_server(std::string_view server_url);

// The first of the CA certificate candidates (relative to the current directory) that exists, in its
// canonical form where that can be had.
std::optional<std::filesystem::path> find_ca_candidate();

}  // namespace tw
