#pragma once
// The desktop keyring through the Secret Service: one entry per e-mail address holding both secrets.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

// True when a session bus is configured and the Secret Service answers.
bool keyring_available();

plat::Status keyring_store(std::string_view email, std::string_view secret_text);
plat::Result<std::optional<std::string>> keyring_lookup(std::string_view email);
plat::Status keyring_clear(std::string_view email);

}  // namespace tw
