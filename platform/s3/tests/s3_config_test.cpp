// Where each client setting comes from, with options and with the default chain; no network.
#include <gtest/gtest.h>

#include <map>

#include "platform/s3/s3_client.hpp"
#include "platform/s3/s3_config.hpp"
#include "platform/testing/temp_dir.hpp"

namespace plat::s3 {
namespace {

struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

ClientOptions options_with(std::optional<std::string> endpoint, std::optional<bool> use_ssl,
                           std::optional<std::string> url_style = std::nullopt) {
  ClientOptions o;
  o.key_id = SecretString("OPTKEY");
  o.secret = SecretString("OPTSECRET");
  o.endpoint = std::move(endpoint);
  o.use_ssl = use_ssl;
  o.url_style = std::move(url_style);
  return o;
}

TEST(S3ClientConfig, OptionEndpointGetsASchemeOnlyWhenItHasNone) {
  const FakeEnv env;
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<bool> use_ssl;
    std::optional<std::string> expected;
  } cases[] = {
      {"minio:9000", false, "http://minio:9000"},
      {"minio:9000", true, "https://minio:9000"},
      {"minio:9000", std::nullopt, "https://minio:9000"},
      {"http://minio:9000/", true, "http://minio:9000/"},
      {"https://minio/", false, "https://minio/"},
      {"h", false, "http://h"},
      {"http:/", std::nullopt, "https://http:/"},
      {"HTTP://h", true, "https://HTTP://h"},
      {"", true, std::nullopt},
      {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto config = load_client_config(options_with(c.endpoint, c.use_ssl), env.lookup(), std::nullopt);
    EXPECT_EQ(config.endpoint_url, c.expected) << c.endpoint.value_or("(none)");
  }
}

TEST(S3ClientConfig, OnlyExactlyPathGivesPathStyle) {
  const FakeEnv env{{{"AWS_ENDPOINT_URL", "http://from-env:1"}}};
  struct Case {
    std::optional<std::string> style;
    bool path;
  } cases[] = {{"path", true}, {"Path", false}, {"path ", false}, {"vhost", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    const auto config = load_client_config(options_with(std::nullopt, std::nullopt, c.style), env.lookup(), {});
    EXPECT_EQ(config.force_path_style, c.path) << c.style.value_or("(none)");
    // No endpoint in the options: the environment's stays, and it does not turn path style on.
    EXPECT_EQ(config.endpoint_url, "http://from-env:1");
  }
}

TEST(S3ClientConfig, OptionsReplaceTheCredentialChainAndRegion) {
  plat::testing::TempDir home;
  home.write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n");
  const FakeEnv env{{{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                     {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
                     {"AWS_SESSION_TOKEN", "ENVTOKEN"},
                     {"AWS_REGION", "eu-west-3"}}};
  auto o = options_with(std::nullopt, std::nullopt);
  o.region = "ap-south-1";
  const auto config = load_client_config(o, env.lookup(), home.path().string());
  ASSERT_TRUE(config.credentials);
  EXPECT_EQ(config.credentials->key_id.expose(), "OPTKEY");
  EXPECT_EQ(config.credentials->secret.expose(), "OPTSECRET");
  EXPECT_FALSE(config.credentials->session_token);
  EXPECT_EQ(config.region, "ap-south-1");
  EXPECT_TRUE(config.from_options);

  // An empty token is a token.
  o.session_token = SecretString("");
  EXPECT_TRUE(load_client_config(o, env.lookup(), {}).credentials->session_token);
}

TEST(S3ClientConfig, DefaultChainReadsEnvironmentThenProfile) {
  plat::testing::TempDir home;
  home.write(".aws/credentials",
             "[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = DEFSECRET\n"
             "[work]\naws_access_key_id = WORKKEY\naws_secret_access_key = WORKSECRET\naws_session_token = WT\n");
  home.write(".aws/config", "[default]\nregion = us-west-2\n[profile work]\nregion = eu-central-1\n");
  const std::string h = home.path().string();

  {  // environment keys win; region order AWS_REGION, AWS_DEFAULT_REGION, profile
    const FakeEnv env{{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
                       {"AWS_DEFAULT_REGION", "sa-east-1"}}};
    const auto c = load_client_config(std::nullopt, env.lookup(), h);
    EXPECT_EQ(c.credentials->key_id.expose(), "ENVKEY");
    EXPECT_EQ(c.region, "sa-east-1");
    EXPECT_FALSE(c.force_path_style);
    EXPECT_FALSE(c.endpoint_url);
  }
  {  // a key id without a secret is no pair: the profile's keys apply
    const FakeEnv env{{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_PROFILE", "work"}}};
    const auto c = load_client_config(std::nullopt, env.lookup(), h);
    EXPECT_EQ(c.credentials->key_id.expose(), "WORKKEY");
    EXPECT_EQ(c.credentials->session_token->expose(), "WT");
    EXPECT_EQ(c.region, "eu-central-1");
  }
  {  // values that are not UTF-8 count as unset
    const FakeEnv env{{{"AWS_REGION", "\xff\xfe"}, {"AWS_ENDPOINT_URL", "http://\xff"}}};
    const auto c = load_client_config(std::nullopt, env.lookup(), h);
    EXPECT_EQ(c.region, "us-west-2");
    EXPECT_FALSE(c.endpoint_url);
    EXPECT_FALSE(c.force_path_style);
    EXPECT_EQ(c.credentials->key_id.expose(), "DEFKEY");
  }
  {  // AWS_ENDPOINT_URL set, even empty, turns path style on
    const FakeEnv env{{{"AWS_ENDPOINT_URL", ""}}};
    const auto c = load_client_config(std::nullopt, env.lookup(), h);
    EXPECT_TRUE(c.force_path_style);
    EXPECT_FALSE(c.endpoint_url);
  }
  {  // nothing anywhere
    const FakeEnv env;
    const auto c = load_client_config(std::nullopt, env.lookup(), std::nullopt);
    EXPECT_FALSE(c.credentials);
    EXPECT_EQ(c.region, "");
    EXPECT_EQ(c.max_attempts, 3);
  }
}

TEST(S3ClientConfig, SummaryNamesSettingsButNoSecrets) {
  EXPECT_EQ(config_summary(std::nullopt), "config=env-default");
  auto o = options_with(std::nullopt, std::nullopt);
  EXPECT_EQ(config_summary(o), "region=us-east-1 endpoint=(none) has_key=true has_session_token=false");
  o.session_token = SecretString("");
  o.endpoint = "http://user:pw@minio:9000/x@y";
  o.region = "eu-west-1";
  EXPECT_EQ(config_summary(o), "region=eu-west-1 endpoint=http://minio:9000/x@y has_key=true has_session_token=true");
  o.key_id = SecretString("");
  o.endpoint = "user@minio";
  EXPECT_EQ(config_summary(o), "region=eu-west-1 endpoint=minio has_key=false has_session_token=true");
}

TEST(S3ClientConfig, MaxAttemptsFromEnvironment) {
  EXPECT_EQ(load_client_config(std::nullopt, FakeEnv{{{"AWS_MAX_ATTEMPTS", "5"}}}.lookup(), {}).max_attempts, 5);
  for (const char* bad : {"0", "x", "3x", "-1"}) {
    const auto c = load_client_config(std::nullopt, FakeEnv{{{"AWS_MAX_ATTEMPTS", bad}}}.lookup(), {});
    ASSERT_TRUE(c.setup_error) << bad;
    EXPECT_NE(c.setup_error->find("AWS_MAX_ATTEMPTS"), std::string::npos);
  }
}

// The call budget comes from the environment, for the default chain and for a caller's options alike.
TEST(S3ClientConfig, CallBudgetFromEnvironment) {
  EXPECT_EQ(load_client_config(std::nullopt, FakeEnv{}.lookup(), {}).call_budget, std::chrono::seconds(30));
  const FakeEnv two_seconds{{{kCallBudgetVariable, "2000"}}};
  EXPECT_EQ(load_client_config(std::nullopt, two_seconds.lookup(), {}).call_budget, std::chrono::seconds(2));
  ClientOptions options;
  options.key_id = SecretString("K");
  options.secret = SecretString("S");
  EXPECT_EQ(load_client_config(options, two_seconds.lookup(), {}).call_budget, std::chrono::seconds(2));
  for (const char* bad : {"0", "99", "2s", "-5", "86400001", "1.5"}) {
    const auto c = load_client_config(std::nullopt, FakeEnv{{{kCallBudgetVariable, bad}}}.lookup(), {});
    ASSERT_TRUE(c.setup_error) << bad;
    EXPECT_NE(c.setup_error->find(kCallBudgetVariable), std::string::npos) << bad;
  }
}

// Settings that cannot make a request fail every request as "failed to construct request", before
// anything is sent, and the cause never repeats a secret.
TEST(S3ClientConfig, UnusableSettingsFailToConstruct) {
  auto runtime = S3Runtime::create(1);
  ASSERT_TRUE(runtime);
  auto base = [] {
    ClientConfig c;
    c.credentials = Credentials{SecretString("K"), SecretString("S3CRET"), std::nullopt};
    c.region = "us-east-1";
    c.endpoint_url = "http://127.0.0.1:1";
    return c;
  };
  std::vector<ClientConfig> configs;
  configs.push_back(base());
  configs.back().region = "bad region";
  configs.push_back(base());
  configs.back().region = "";
  configs.push_back(base());
  configs.back().credentials.reset();
  configs.push_back(base());
  configs.back().endpoint_url = "ftp://127.0.0.1:1";
  configs.push_back(base());
  configs.back().endpoint_url = "http://me:S3CRET@127.0.0.1:1";
  configs.push_back(base());
  configs.back().ca_bundle = "/nonexistent/ca.pem";
  for (auto& c : configs) {
    const S3Client client(*runtime, std::move(c));
    auto r = client.head_object("bkt", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_text(), "failed to construct request");
    ASSERT_FALSE(r.error().causes.empty());
    EXPECT_EQ(r.error().describe().find("S3CRET"), std::string::npos) << r.error().describe();
  }
  // Requests that cannot be meant: an empty bucket or key, a range that ends before it starts.
  const S3Client client(*runtime, base());
  EXPECT_EQ(client.head_object("", "k").error().cls, FailureClass::ConstructionFailure);
  EXPECT_EQ(client.head_object("bkt", "").error().cls, FailureClass::ConstructionFailure);
  EXPECT_EQ(client.get_object_range("bkt", "k", {5, 4, 10, ""}).error().cls, FailureClass::ConstructionFailure);
}

}  // namespace
}  // namespace plat::s3
