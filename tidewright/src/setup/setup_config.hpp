#pragma once
// config.toml as the setup writes it.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "tidewright/src/config/credentials.hpp"

namespace tw {

// A TOML basic string: double quotes, with backslash, double quote and control characters escaped.
std::string toml_basic_string(std::string_view text);

// The file's sixteen lines and final line break.
std::string setup_config_text(const Credentials& creds);

// Writes config_path() (creating its directory, replacing an earlier file; 0600).
plat::Status save_setup_config(const Credentials& creds);

}  // namespace tw
