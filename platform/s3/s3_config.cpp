/*
 * Turns caller options, environment variables and INI-style profile files into one ClientConfig,
 * and renders those options as text for messages. Loading first applies the settings common to
 * both ways, then either returns early with the caller's options or resolves credentials and
 * region, each from its first source that qualifies. Environment reads go through the EnvLookup
 * argument, so a caller can substitute its own variables. A malformed number does not stop
 * loading: it leaves a message in setup_error and the default value in place.
 */
#include "platform/s3/s3_config.hpp"

#include <stdlib.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/fs/home.hpp"
#include "platform/text/utf8.hpp"

namespace plat::s3 {
namespace {

std::optional<std::string> text_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Treats a variable set to the empty string like an unset one, so that lookups built on it fall
// through to their next source.
std::optional<std::string> nonempty_env(const EnvLookup& env, const char* name) {
  auto v = text_env(env, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The keys of one section of an INI-style profile file; empty when the file or section is missing.
std::map<std::string, std::string> read_section(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      const auto close = t.find(']');
      inside = close != std::string::npos && trim(std::string_view(t).substr(1, close - 1)) == section;
      continue;
    }
    if (!inside) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    // Lower-casing lets the lookups use fixed lower-case names; the cast to unsigned char is
    // needed because std::tolower is undefined for negative values other than EOF.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[key] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::optional<Credentials> credentials_from(std::map<std::string, std::string>& keys) {
  auto id = keys.find("aws_access_key_id");
  auto secret = keys.find("aws_secret_access_key");
  // Both halves must be present and non-empty, otherwise the caller moves on to its next source
  // instead of getting half a pair.
  if (id == keys.end() || secret == keys.end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  Credentials c{SecretString(id->second), SecretString(secret->second), std::nullopt};
  if (auto t = keys.find("aws_session_token"); t != keys.end() && !t->second.empty()) {
    c.session_token = SecretString(t->second);
  }
  return c;
}

void wipe_section(std::map<std::string, std::string>& keys) {
  for (auto& kv : keys) wipe_string(kv.second);
}

// The shared part of both ways: endpoint from AWS_ENDPOINT_URL, attempts, CA bundle, call budget.
void apply_shared(ClientConfig& config, const EnvLookup& env) {
  config.endpoint_url = nonempty_env(env, "AWS_ENDPOINT_URL");
  config.ca_bundle = nonempty_env(env, "AWS_CA_BUNDLE");
  if (auto attempts = nonempty_env(env, "AWS_MAX_ATTEMPTS")) {
    int n = 0;
    const auto [end, ec] = std::from_chars(attempts->data(), attempts->data() + attempts->size(), n);
    // from_chars accepts no leading space or plus sign and stops at the first non-digit, so the
    // end check rejects "5x", while overflow is reported through ec. "101" parses but fails the
    // range, leaving max_attempts at 3.
    if (ec != std::errc() || end != attempts->data() + attempts->size() || n < 1 || n > 100) {
      config.setup_error = "AWS_MAX_ATTEMPTS must be a whole number from 1 to 100, got \"" + *attempts + "\"";
    } else {
      config.max_attempts = n;
    }
  }
  if (auto budget = nonempty_env(env, kCallBudgetVariable)) {
    long long ms = 0;
    const auto [end, ec] = std::from_chars(budget->data(), budget->data() + budget->size(), ms);
    if (ec != std::errc() || end != budget->data() + budget->size() || ms < 100 || ms > 86400000) {
      config.setup_error = std::string(kCallBudgetVariable) + " must be a whole number of milliseconds from 100 to 86400000, got \"" +
                           *budget + "\"";
    } else {
      config.call_budget = std::chrono::milliseconds(ms);
    }
  }
}

}  // namespace

std::string without_user_info(std::string_view url) {
  const auto sep = url.find("://");
  const std::size_t authority = sep == std::string_view::npos ? 0 : sep + 3;
  const auto end = url.find_first_of("/?#", authority);
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

std::string config_summary(const std::optional<ClientOptions>& options) {
  if (!options) return "config=env-default";
  std::string out = "region=" + options->region + " endpoint=";
  out += options->endpoint ? without_user_info(*options->endpoint) : std::string("(none)");
  out += std::string(" has_key=") + (options->key_id.empty() ? "false" : "true");
  out += std::string(" has_session_token=") + (options->session_token ? "true" : "false");
  return out;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

ClientConfig load_client_config(const std::optional<ClientOptions>& options, const EnvLookup& env,
                                const std::optional<std::string>& home) {
  ClientConfig config;
  // Runs before the options branch, so AWS_ENDPOINT_URL remains in effect when the options carry
  // no endpoint or an empty one.
  apply_shared(config, env);

  if (options) {
    // The caller's credentials replace the chain: nothing of the environment or the profile files.
    config.from_options = true;
    config.credentials = Credentials{options->key_id, options->secret, options->session_token};
    config.region = options->region;
    config.force_path_style = options->url_style && *options->url_style == "path";
    if (options->endpoint && !options->endpoint->empty()) {
      const std::string& e = *options->endpoint;
      if (e.rfind("http://", 0) == 0 || e.rfind("https://", 0) == 0) {
        config.endpoint_url = e;
      } else {
        config.endpoint_url = std::string(options->use_ssl.value_or(true) ? "https" : "http") + "://" + e;
      }
    }
    return config;
  }

  // Uses text_env, not nonempty_env: a variable set to the empty string still switches on path
  // style although endpoint_url stays absent.
  config.force_path_style = text_env(env, "AWS_ENDPOINT_URL").has_value();

  const std::string profile = nonempty_env(env, "AWS_PROFILE").value_or("default");
  const std::string aws_dir = home ? *home + "/.aws/" : std::string();
  std::optional<std::string> credentials_file = nonempty_env(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (!credentials_file && home) credentials_file = aws_dir + "credentials";
  std::optional<std::string> config_file = nonempty_env(env, "AWS_CONFIG_FILE");
  if (!config_file && home) config_file = aws_dir + "config";
  std::map<std::string, std::string> cred_section, config_section;
  if (credentials_file) cred_section = read_section(*credentials_file, profile);
  // The two files name sections differently: profile "dev" is [dev] in the credentials file but
  // [profile dev] in the config file, while "default" has no prefix in either.
  if (config_file) config_section = read_section(*config_file, profile == "default" ? "default" : "profile " + profile);

  // Credentials: the environment's pair, else the profile's static keys.
  auto id = nonempty_env(env, "AWS_ACCESS_KEY_ID");
  auto secret = nonempty_env(env, "AWS_SECRET_ACCESS_KEY");
  // With only one of the two set, the environment is passed over and the profile supplies the
  // whole pair, so halves from different sources never mix. The session token variable is likewise
  // read only alongside a complete environment pair.
  if (id && secret) {
    Credentials c{SecretString(*id), SecretString(*secret), std::nullopt};
    if (auto token = nonempty_env(env, "AWS_SESSION_TOKEN")) {
      c.session_token = SecretString(*token);
      wipe_string(*token);
    }
    config.credentials = std::move(c);
  } else if (auto c = credentials_from(cred_section)) {
    config.credentials = std::move(c);
  } else {
    config.credentials = credentials_from(config_section);
  }
  if (secret) wipe_string(*secret);
  wipe_section(cred_section);

  if (auto r = nonempty_env(env, "AWS_REGION")) config.region = *r;
  else if (auto d = nonempty_env(env, "AWS_DEFAULT_REGION")) config.region = *d;
  else if (auto p = config_section.find("region"); p != config_section.end()) config.region = p->second;
  // The config section may hold keys too, but its wipe has to wait until the region has been read
  // from it.
  wipe_section(config_section);
  return config;
}

// Without a home directory, `home` stays empty and profile files are read only where the
// environment names them.
ClientConfig load_client_config(const std::optional<ClientOptions>& options) {
  std::optional<std::string> home;
  if (auto h = plat::home_dir()) home = h->string();
  return load_client_config(options, process_env, home);
}

}  // namespace plat::s3
