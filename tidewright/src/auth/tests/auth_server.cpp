/*
 * Runs a Node HTTPS server for tests: the constructor has a script make the certificates and
 * starts the server with them, and the other methods drive it through its /__control paths. Each
 * control call uses a new `HttpClient` that trusts the test CA, and failures throw, so callers get
 * parsed JSON or an exception.
 */
#include "tidewright/src/auth/tests/auth_server.hpp"

#include <stdexcept>

#include "platform/testing/run_process.hpp"
#include "tidewright/src/auth/http_client.hpp"

namespace tw::testing {

AuthServer::AuthServer() {
  const std::string dir = AUTH_PEER_DIR;
  auto made = plat::testing::run_process("/bin/sh", {dir + "/make-test-ca.sh", certs_.path().string()});
  if (made.status != 0) throw std::runtime_error("make-test-ca.sh failed: " + made.err);

  // The certificate files must exist by now, as their paths are handed to the server. A false
  // return throws here, while a port still at 0 shows only through `ready()`.
  const bool piped = peer_.start(NODE_BIN, {dir + "/server.js", (certs_.path() / "server.crt").string(),
                                            (certs_.path() / "server.key").string()});
  if (!piped) throw std::runtime_error("pipe");
}

std::string AuthServer::base_url() const { return "https://localhost:" + std::to_string(peer_.port()); }

nlohmann::json AuthServer::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  auto client = HttpClient::create({ca_path(), false});
  if (!client) throw std::runtime_error(client.error().message());
  auto resp = method == "GET" ? (*client)->get(base_url() + path) : (*client)->post(base_url() + path, body.dump());
  if (!resp || resp->status != 200) throw std::runtime_error("control request failed: " + path);
  return nlohmann::json::parse(resp->body);
}

void AuthServer::configure(const nlohmann::json& config) { control("POST", "/__control/config", config); }
void AuthServer::reset() { control("POST", "/__control/reset", nlohmann::json::object()); }
void AuthServer::add_user(const std::string& email, const std::string& password, const std::string& secret) {
  nlohmann::json body{{"email", email}, {"password", password}};
  // Without a secret the member is left out of the body, not sent as an empty string.
  if (!secret.empty()) body["secret"] = secret;
  control("POST", "/__control/user", body);
}
nlohmann::json AuthServer::requests() { return control("GET", "/__control/log"); }
nlohmann::json AuthServer::users() { return control("GET", "/__control/users"); }

}  // namespace tw::testing
