#pragma once
// credentials.json: what the account set-up obtained from the server, with one ingestion token per topic.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace tw {

struct Credentials {
  std::string server_url;
  std::string pgwire_host;
  std::uint16_t pgwire_port = 0;
  std::string flight_url;
  std::string auth_token;
  std::optional<std::string> ca_cert_path;
  std::optional<std::string> catalog_name;
  std::map<std::string, std::string> topic_tokens;
};

// The largest credentials.json read.
inline constexpr std::size_t kCredentialsFileLimit = std::size_t{1} << 20;
// The largest CA certificate file (`ca_cert_path`) read: a larger one is not a certificate bundle
// anyone meant.
inline constexpr std::size_t kCaCertFileLimit = std::size_t{1} << 20;

// Nothing when there is no file; the record; or the read or parse failure, naming the file. It must be a
// regular file of at most `kCredentialsFileLimit` bytes that no other account can have written.
plat::Result<std::optional<Credentials>> load_credentials();
// As `load_credentials`, with a file that cannot be read or parsed counted as absent after one
// warning that names it and the cause.
std::optional<Credentials> load_credentials_or_warn();
plat::Result<Credentials> parse_credentials(std::string_view text);

// The pretty-printed file text: the eight keys in order, no line break at the end.
std::string credentials_text(const Credentials& creds);

// Writes the file (0600, through a temporary file and a rename), creating its directory.
plat::Status save_credentials(const Credentials& creds);

}  // namespace tw
