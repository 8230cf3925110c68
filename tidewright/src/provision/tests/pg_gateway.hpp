#pragma once
// Test support: the scripted PostgreSQL-protocol server (tests/peers/pgwire/server.js) on a free
// loopback port, stopped when the object goes.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/node_peer.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tw::testing {

struct LoggedQuery {
  int connection = 0;
  std::string query;
};

class PgGateway {
 public:
  // `rules`: the JSON array described in server.js. The login is user "admin", password "pw-Gate".
  explicit PgGateway(const nlohmann::json& rules);
  PgGateway(const PgGateway&) = delete;
  PgGateway& operator=(const PgGateway&) = delete;

  bool ready() const { return peer_.port() != 0; }
  int port() const { return peer_.port(); }
  std::string connection_string() const;
  std::vector<LoggedQuery> queries() const;

 private:
  plat::testing::TempDir dir_;
  plat::testing::NodePeer peer_;
};

}  // namespace tw::testing
