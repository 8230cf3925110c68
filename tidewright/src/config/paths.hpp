#pragma once
// The agent's fixed places under the home directory. Where the home directory cannot be found an
// empty path stands in for it, so the places become relative to the working directory.

#include <filesystem>

namespace tw {

std::filesystem::path agent_dir();          // ~/.tidewright
std::filesystem::path config_path();        // ~/.tidewright/config.toml
std::filesystem::path credentials_path();   // ~/.tidewright/credentials.json
std::filesystem::path state_file_path();    // ~/.tidewright/state.json
std::filesystem::path log_dir();            // ~/.tidewright/logs
std::filesystem::path user_state_dir();     // ~/.vesperline/tidewright

}  // namespace tw
