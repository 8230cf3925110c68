#pragma once
// The settings of one S3 client and where they come from: the static options a caller hands over
// (which then replace the credential chain entirely), or the default chain of the environment and the
// AWS_PROFILE sections of ~/.aws/credentials and ~/.aws/config. Problems with the settings are not
// failures of loading: they are kept and reported by every request as "failed to construct request".

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/s3/sigv4.hpp"
#include "platform/text/secret_string.hpp"

namespace plat::s3 {

// Environment variable that sets every client's call budget, in milliseconds (100 to 86400000).
inline constexpr const char* kCallBudgetVariable = "VESPERLINE_S3_CALL_BUDGET_MS";

// Settings given by a caller instead of the default chain.
struct ClientOptions {
  SecretString key_id;
  SecretString secret;
  std::optional<SecretString> session_token;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;   // with or without a scheme
  std::optional<std::string> url_style;  // only "path" has an effect
  std::optional<bool> use_ssl;           // scheme of an endpoint given without one
};

struct ClientConfig {
  std::optional<Credentials> credentials;
  std::string region;
  std::optional<std::string> endpoint_url;  // absent: https://s3.{region}.amazonaws.com
  bool force_path_style = false;
  int max_attempts = 3;
  std::chrono::milliseconds connect_timeout{3100};
  // A transfer is abandoned (and retried) when nothing moves for idle_timeout, or when it moves fewer
  // than low_speed_bytes a second over that long: a stalled endpoint costs seconds, not minutes.
  std::chrono::milliseconds idle_timeout{10000};
  long low_speed_bytes = 1024;
  // A call, its attempts, their transfers and the waits between them included, ends within this
  // time from its start, however slowly the peer sends (kCallBudgetVariable).
  std::chrono::milliseconds call_budget{30000};
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};
  std::optional<std::string> ca_bundle;  // added to the system roots
  bool from_options = false;
  // Why requests cannot be built with these settings; reported by every request.
  std::optional<std::string> setup_error;
};

// The settings in words, for failure messages; never a key, secret or token, and an endpoint without
// its user info. Without options: "config=env-default". With options:
// "region={} endpoint={} has_key={} has_session_token={}" (endpoint "(none)" when absent; an empty
// token counts as present).
std::string config_summary(const std::optional<ClientOptions>& options);

// The URL without "user:password@" in its authority.
std::string without_user_info(std::string_view url);

// Reads one environment variable as raw bytes; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Builds the configuration from `options` when present, else from the default chain. Environment
// values that are not valid UTF-8 count as unset. `home` locates ~/.aws when AWS_SHARED_CREDENTIALS_FILE
// or AWS_CONFIG_FILE do not name the files.
ClientConfig load_client_config(const std::optional<ClientOptions>& options, const EnvLookup& env,
                                const std::optional<std::string>& home);

// The same with the process environment and home directory.
ClientConfig load_client_config(const std::optional<ClientOptions>& options);

}  // namespace plat::s3
