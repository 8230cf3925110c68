#pragma once
// One connection to the server's PostgreSQL-protocol endpoint over libpq: simple-query statements
// sent one at a time, with the notices each one produced. The password may come from the connection
// string, PGPASSWORD or ~/.pgpass, as libpq reads them.

#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

struct StatementOutcome {
  std::vector<std::string> notices;
  std::vector<std::vector<std::string>> rows;  // text values; null as ""
};

class PgConnection {
 public:
  // Parses the string, connects and authenticates. Error texts never quote the string itself.
  static plat::Result<std::unique_ptr<PgConnection>> connect(const std::string& connection_string);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Sends one statement and waits for its answer. The error is the server's message, or the
  // connection's error once the connection has broken (logged once as "PGWire connection error").
  plat::Result<StatementOutcome> execute(const std::string& sql);

 private:
  struct Impl;
  explicit PgConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
