#pragma once
// The registered web account, kept between setup runs: a JSON file per e-mail address in the
// user-state directory, with the password and TOTP secret in the credential store.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

struct UserState {
  std::string email;
  std::string session_cookie;  // of the latest login; kept in memory only
  std::string mfa_secret;      // base32, as the server returned it
  std::vector<std::string> assigned_roles;
  std::string password;
};

// The largest user-state or account-secret file read.
inline constexpr std::size_t kAccountFileLimit = std::size_t{1} << 20;

// "<address with every '@' written '_at_'>.json" in the user-state directory.
std::filesystem::path user_state_file(std::string_view email);

// The file's text: `email` and `assigned_roles`, pretty-printed; never a secret.
std::string user_state_text(const UserState& state);
// Reads a user-state file's text by the strict record rules.
plat::Result<UserState> parse_user_state(std::string_view text);

// None when there is no file; the stored account (secrets from the credential store where the file
// has none); or the read or decoding failure.
plat::Result<std::optional<UserState>> load_user_state(std::string_view email);

// Creates the directory, stores the password and secret in the credential store and writes the file
// (0600, atomic replace). The first failure is returned.
plat::Status save_user_state(std::string_view email, const UserState& state);

}  // namespace tw
