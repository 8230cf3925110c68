#pragma once
// Test support: the Node stand-in for the server's authentication API over HTTPS, with a throwaway
// CA made by the openssl command for this run. Stopped when the object goes.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/testing/node_peer.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tw::testing {

class AuthServer {
 public:
  AuthServer();
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  bool ready() const { return peer_.port() != 0; }
  // "https://localhost:<port>"
  std::string base_url() const;
  std::filesystem::path ca_path() const { return certs_.path() / "ca.crt"; }
  std::filesystem::path other_ca_path() const { return certs_.path() / "other-ca.crt"; }

  // Merges `config` into the stand-in's behaviour (see tests/peers/auth/server.js).
  void configure(const nlohmann::json& config);
  void reset();
  // Registers a user directly, as if an earlier run had.
  void add_user(const std::string& email, const std::string& password, const std::string& secret = "");
  // Every API request so far: method, path, cookie, body, content_type.
  nlohmann::json requests();
  nlohmann::json users();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = {});
  plat::testing::TempDir certs_;
  plat::testing::NodePeer peer_;
};

}  // namespace tw::testing
