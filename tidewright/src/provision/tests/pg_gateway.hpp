#pragma once
// Test support: the scripted PostgreSQL-protocol server (tests/peers/pgwire/server.js) on a free
// loopback port, stopped when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  ~PgGateway();
  PgGateway(const PgGateway&) = delete;
  PgGateway& operator=(const PgGateway&) = delete;

  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  std::string connection_string() const;
  std::vector<LoggedQuery> queries() const;

 private:
  plat::testing::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace tw::testing
