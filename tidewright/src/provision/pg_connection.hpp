#pragma once
// One connection to the server's PostgreSQL-protocol endpoint over libpq: simple-query statements
// sent one at a time, with the notices each one produced. The password may come from the connection
// string, PGPASSWORD or ~/.pgpass, as libpq reads them.
//
// What the server sends is bounded: the connection must be made within the connect time-out, every
// statement answered within the answer time-out and with at most `max_rows` rows, each row handed
// to the caller as it arrives and then dropped. A server that exceeds a bound is given up on: the
// connection is closed and every later statement fails with the same reason. The texts the server
// sends (errors, notices) are quoted on one line, escaped and cut (`plat::shown_text`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

struct PgLimits {
  // The connect time-out when neither the connection string nor PGCONNECT_TIMEOUT sets
  // `connect_timeout` (whose 0 means no limit, as libpq takes it).
  std::chrono::seconds connect_timeout{10};
  // The longest one statement's whole answer may take.
  std::chrono::milliseconds answer_timeout{120'000};
  // The most rows one statement's answer may bring.
  std::uint64_t max_rows = 100'000;
};

struct StatementOutcome {
  // The first notices of the statement, at most `kMaxNotices`.
  std::vector<std::string> notices;
};

class PgConnection {
 public:
  static constexpr std::size_t kMaxNotices = 32;

  // One row of an answer as text values (null as ""), valid only during the call.
  using RowHandler = std::function<void(const std::vector<std::string_view>& row)>;

  // Parses the string, connects and authenticates. Error texts never quote the string itself.
  static plat::Result<std::unique_ptr<PgConnection>> connect(const std::string& connection_string,
                                                             const PgLimits& limits = {});
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Sends one statement and waits for its answer, handing every row to `on_row` (when given). The
  // error is the server's message, or the connection's error once the connection has broken or been
  // given up on (logged once as "PGWire connection error").
  plat::Result<StatementOutcome> execute(const std::string& sql, const RowHandler& on_row = {});

 private:
  struct Impl;
  explicit PgConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
