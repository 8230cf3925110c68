#pragma once
#include "platform/error/error.hpp"

namespace tw {

// Removes credentials.json, config.toml, state.json and the user-state files, after showing them and
// asking on standard input unless `all` is set.
plat::Status run_cleanup(bool all);

}  // namespace tw
