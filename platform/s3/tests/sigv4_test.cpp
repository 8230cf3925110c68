// Signing against an independent implementation (@smithy/signature-v4 through tests/peers/s3/signer.js),
// and the addressing that decides what is signed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "platform/s3/s3_address.hpp"
#include "platform/s3/sigv4.hpp"
#include "platform/testing/run_process.hpp"

namespace plat::s3 {
namespace {

TEST(S3UriEncode, KeepsUnreservedAndSlashOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"x/y//z", "x/y//z"},
      {"a/../b", "a/../b"},
      {"-._~", "-._~"},
      {"\xc3\xbc", "%C3%BC"},
      {"?#=&", "%3F%23%3D%26"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, true), c.out) << c.in;
  EXPECT_EQ(uri_encode("x/y", false), "x%2Fy");
}

TEST(S3Address, VirtualHostOnlyForHostLabelsOnNamedHosts) {
  struct Case {
    std::string endpoint;
    bool path_style;
    std::string bucket;
    std::string key;
    std::string url;
    std::string host;
  } cases[] = {
      {"http://s3.localhost:9000", false, "bkt", "k", "http://bkt.s3.localhost:9000/k", "bkt.s3.localhost:9000"},
      {"http://s3.localhost:9000", true, "bkt", "k", "http://s3.localhost:9000/bkt/k", "s3.localhost:9000"},
      {"http://s3.localhost:9000", false, "My.Bucket", "k", "http://s3.localhost:9000/My.Bucket/k",
       "s3.localhost:9000"},
      {"http://127.0.0.1:9000", false, "bkt", "k", "http://127.0.0.1:9000/bkt/k", "127.0.0.1:9000"},
      {"http://[::1]:9000", false, "bkt", "k", "http://[::1]:9000/bkt/k", "[::1]:9000"},
      {"https://h.example:443", false, "bkt", "k", "https://bkt.h.example:443/k", "bkt.h.example"},
      {"http://h.example:80/base/", true, "bkt", "a b", "http://h.example:80/base/bkt/a%20b", "h.example"},
      {"https://s3.eu-west-1.amazonaws.com", false, "bkt", "d/a+b", "https://bkt.s3.eu-west-1.amazonaws.com/d/a%2Bb",
       "bkt.s3.eu-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    auto e = parse_endpoint(c.endpoint);
    ASSERT_TRUE(e) << c.endpoint << ": " << e.error().message();
    const auto a = locate_object(*e, c.path_style, c.bucket, c.key);
    EXPECT_EQ(a.url, c.url) << c.endpoint;
    EXPECT_EQ(a.host_header, c.host) << c.endpoint;
  }
}

TEST(S3Address, RefusesWhatCannotBeAnEndpointWithoutEchoingIt) {
  for (const char* bad : {"ftp://h", "h:9000", "http://user:hunter2@h", "http://h:0", "http://h:99999", "http://h:x",
                          "http://", "http://h?x=1", "http://[::1"}) {
    auto e = parse_endpoint(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(default_endpoint("eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
  EXPECT_TRUE(valid_region("us-east-1"));
  EXPECT_FALSE(valid_region(""));
  EXPECT_FALSE(valid_region("us east"));
  EXPECT_FALSE(valid_region("evil.com/x"));
}

// Each case is signed here and by the oracle; the Authorization headers must be equal.
TEST(SigV4, AgreesWithIndependentSigner) {
  struct Case {
    std::string method;
    std::string endpoint;
    bool path_style;
    std::string bucket;
    std::string key;
    std::optional<std::string> range;
    std::optional<std::string> if_match;
    std::optional<std::string> token;
    std::string payload;
  } cases[] = {
      {"GET", "http://127.0.0.1:9000", true, "bkt", "index.bundle", "bytes=0-0", "\"abc\"", std::nullopt, ""},
      {"GET", "http://s3.localhost:9000", false, "bkt", "dir/file", "bytes=4194304-8388607", std::nullopt,
       std::nullopt, ""},
      {"HEAD", "https://s3.us-east-1.amazonaws.com", false, "bkt", "k", std::nullopt, std::nullopt, std::nullopt, ""},
      {"PUT", "http://127.0.0.1:9000", true, "bkt", "up/load", std::nullopt, std::nullopt, std::nullopt,
       "some bytes\n"},
      {"GET", "http://127.0.0.1:9000", true, "bkt", "k", "bytes=1-2", std::nullopt, "TOKEN/with+chars=", ""},
      {"HEAD", "http://h.example:8080/base/path", true, "bkt", "k", std::nullopt, std::nullopt, std::nullopt, ""},
      {"GET", "http://[::1]:9000", false, "bkt", "a b", "bytes=0-9", std::nullopt, std::nullopt, ""},
      {"GET", "http://127.0.0.1:9000", true, "bkt", "a+b", std::nullopt, std::nullopt, std::nullopt, ""},
      {"GET", "http://127.0.0.1:9000", true, "bkt", "100%", std::nullopt, std::nullopt, std::nullopt, ""},
      {"GET", "http://127.0.0.1:9000", true, "bkt", "na\xc3\xafve/\xe6\x97\xa5\xe6\x9c\xac", std::nullopt,
       std::nullopt, std::nullopt, ""},
      {"GET", "http://127.0.0.1:9000", true, "bkt", "a//b", std::nullopt, std::nullopt, std::nullopt, ""},
      {"GET", "http://127.0.0.1:9000", true, "bkt", "a/../b", std::nullopt, std::nullopt, std::nullopt, ""},
      {"PUT", "http://s3.localhost:9000", false, "bkt", "./x/", std::nullopt, std::nullopt, "tok", ""},
  };
  const Credentials plain{SecretString("AKIDEXAMPLE"), SecretString("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                          std::nullopt};
  nlohmann::json requests = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto e = parse_endpoint(c.endpoint);
    ASSERT_TRUE(e);
    const auto a = locate_object(*e, c.path_style, c.bucket, c.key);
    const std::string hash = sha256_hex(c.payload);
    const std::string date = amz_date(1700000000);
    SigningRequest sr;
    sr.method = c.method;
    sr.canonical_uri = a.canonical_uri;
    sr.payload_hash = hash;
    sr.region = "us-east-1";
    sr.amz_date = date;
    sr.headers = {{"host", a.host_header}, {"x-amz-content-sha256", hash}, {"x-amz-date", date}};
    if (c.range) sr.headers.emplace_back("range", *c.range);
    if (c.if_match) sr.headers.emplace_back("if-match", *c.if_match);
    Credentials creds = plain;
    if (c.token) {
      creds.session_token = SecretString(*c.token);
      sr.headers.emplace_back("x-amz-security-token", *c.token);
    }
    ours.push_back(authorization_header(sr, creds));
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : sr.headers) headers[k] = v;
    requests.push_back({{"method", c.method},
                        {"path", a.canonical_uri},
                        {"headers", headers},
                        {"region", "us-east-1"},
                        {"keyId", plain.key_id.expose()},
                        {"secret", plain.secret.expose()},
                        {"token", c.token ? nlohmann::json(*c.token) : nlohmann::json(nullptr)}});
  }
  testing::ProcessOptions options;
  options.input = requests.dump();
  const auto r = testing::run_process(NODE_BIN, {std::string(PEERS_DIR) + "/s3/signer.js"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto theirs = nlohmann::json::parse(r.out);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << "case " << i;
}

TEST(SecretString, NeverFormatsItsValue) {
  SecretString s("hunter2");
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "***");
  EXPECT_EQ(fmt::format("{}", s), "***");
  EXPECT_EQ(s.expose(), "hunter2");
  SecretString moved(std::move(s));
  EXPECT_EQ(moved.expose(), "hunter2");
  EXPECT_TRUE(s.empty());  // the source is wiped, not left holding a copy
}

}  // namespace
}  // namespace plat::s3
