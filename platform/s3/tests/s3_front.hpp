#pragma once
// Test support: the checking S3 front over s3rver (tests/peers/s3/front.js), started on 127.0.0.1:0
// with a temporary data directory, and its control requests.

#include <curl/curl.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/s3/s3_client.hpp"
#include "platform/testing/node_peer.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"

namespace plat::s3::testing {

inline constexpr const char* kKeyId = "AKIDFRONT";
inline constexpr const char* kSecret = "front/Secret+Key";
inline constexpr const char* kTokenKeyId = "AKIDTOKEN";
inline constexpr const char* kTokenSecret = "token-secret";
inline constexpr const char* kToken = "session/token+value=";
inline constexpr const char* kBucket = "bkt";

class S3Front {
 public:
  // With `tls`, a certificate from make-cert.sh is used and ca_file() names its CA.
  explicit S3Front(bool tls = false) {
    std::vector<std::string> args = {std::string(PEERS_DIR) + "/s3/front.js",
                                     "--dir",
                                     (dir_ / "data").string(),
                                     "--keys",
                                     std::string(kKeyId) + ":" + kSecret + "," + kTokenKeyId + ":" + kTokenSecret +
                                         ":" + kToken,
                                     "--buckets",
                                     std::string(kBucket) + ",other"};
    if (tls) {
      const auto r = plat::testing::run_process(std::string(PEERS_DIR) + "/s3/make-cert.sh", {(dir_ / "tls").string()});
      if (r.status != 0) return;
      args.insert(args.end(), {"--cert", (dir_ / "tls/server.crt").string(), "--key", (dir_ / "tls/server.key").string()});
    }
    peer_.start(NODE_BIN, args);
  }

  int port() const { return peer_.port(); }
  std::string ca_file() const { return (dir_ / "tls/ca.crt").string(); }

  // Sends a control request; returns the answer's body.
  std::string control(const std::string& what) const {
    CURL* easy = curl_easy_init();
    std::string body;
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/__front/" + what;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return body;
  }

  // `more` adds parameters, such as "&rate=1100&method=GET".
  void fault(const std::string& kind, int count = 1, const std::string& more = "") const {
    control("fault?kind=" + kind + "&count=" + std::to_string(count) + more);
  }
  void reset() const { control("reset"); }
  int requests() const { return nlohmann::json::parse(control("stats")).at("requests").get<int>(); }
  // A request header of the last S3 request, or "" when it had none.
  std::string last_header(const std::string& name) const {
    const auto stats = nlohmann::json::parse(control("stats"));
    const auto& last = stats.at("last");
    if (last.is_null() || !last.at("headers").contains(name)) return {};
    return last.at("headers").at(name).get<std::string>();
  }

  // A configuration for this front: path style through 127.0.0.1 or virtual hosts under s3.localhost.
  ClientConfig config(bool virtual_hosts = false) const {
    ClientConfig c;
    c.credentials = Credentials{SecretString(kKeyId), SecretString(kSecret), std::nullopt};
    c.region = "us-east-1";
    c.endpoint_url = std::string("http://") + (virtual_hosts ? "s3.localhost:" : "127.0.0.1:") + std::to_string(port());
    c.force_path_style = !virtual_hosts;
    c.initial_backoff = std::chrono::milliseconds(5);
    c.idle_timeout = std::chrono::seconds(10);  // generous: a loaded machine (or ThreadSanitizer) is slow
    return c;
  }

 private:
  plat::testing::TempDir dir_;
  plat::testing::NodePeer peer_;
};

}  // namespace plat::s3::testing
