#pragma once
// The web account of this machine: registered on the first setup, re-used from the user state on
// later ones, logged in and with TOTP as its second factor.

#include <string>

#include "platform/error/error.hpp"
#include "tidewright/src/auth/auth_console.hpp"
#include "tidewright/src/auth/http_client.hpp"
#include "tidewright/src/auth/user_state.hpp"

namespace tw {

// Loads the stored account of `email` and logs in with it, or registers a new account (or adopts one
// the server already has), logs in, enrols and verifies TOTP and saves the user state. Progress goes
// to the console's output stream.
plat::Result<UserState> ensure_account(HttpClient& client, const std::string& base_url, const std::string& email,
                                       const AuthConsole& console = {});

}  // namespace tw
