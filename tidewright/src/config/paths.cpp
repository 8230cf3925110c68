/*
 * Joins fixed names onto the home directory, asking for it again at each call; no directory is
 * created or checked here, so a returned path need not exist.
 */
#include "tidewright/src/config/paths.hpp"

#include "platform/fs/home.hpp"

namespace tw {

std::filesystem::path agent_dir() { return plat::home_or_empty() / ".tidewright"; }
std::filesystem::path config_path() { return agent_dir() / "config.toml"; }
std::filesystem::path credentials_path() { return agent_dir() / "credentials.json"; }
std::filesystem::path state_file_path() { return agent_dir() / "state.json"; }
std::filesystem::path log_dir() { return agent_dir() / "logs"; }
std::filesystem::path user_state_dir() { return plat::home_or_empty() / ".vesperline" / "tidewright"; }

}  // namespace tw
