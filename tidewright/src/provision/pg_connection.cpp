#include "tidewright/src/provision/pg_connection.hpp"

#include <libpq-fe.h>

#include <spdlog/spdlog.h>

namespace tw {

namespace {

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq quotes the fragment it stumbled on, which may be part of a password: leave it out.
std::string without_quoted_fragments(const std::string& message) {
  std::string out;
  bool inside = false;
  for (char c : message) {
    if (c == '"') {
      if (!inside) out += "\"...\"";
      inside = !inside;
      continue;
    }
    if (!inside) out.push_back(c);
  }
  return out;
}

void collect_notice(void* arg, const PGresult* res) {
  auto* notices = static_cast<std::vector<std::string>*>(arg);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  notices->push_back(primary != nullptr ? primary : trimmed(PQresultErrorMessage(res)));
}

}  // namespace

struct PgConnection::Impl {
  PGconn* conn = nullptr;
  std::vector<std::string> notices;
  bool broken_logged = false;
  ~Impl() {
    if (conn != nullptr) PQfinish(conn);
  }
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::~PgConnection() = default;

plat::Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& connection_string) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &parse_error);
  if (options == nullptr) {
    std::string message = parse_error != nullptr ? without_quoted_fragments(trimmed(parse_error)) : "out of memory";
    if (parse_error != nullptr) PQfreemem(parse_error);
    return plat::fail("Invalid connection string: " + message, plat::ErrorKind::InvalidInput);
  }
  PQconninfoFree(options);
  auto impl = std::make_unique<Impl>();
  impl->conn = PQconnectdb(connection_string.c_str());
  if (impl->conn == nullptr) return plat::fail("Failed to connect: out of memory", plat::ErrorKind::Network);
  if (PQstatus(impl->conn) != CONNECTION_OK) {
    return plat::fail(trimmed(PQerrorMessage(impl->conn)), plat::ErrorKind::Network);
  }
  PQsetNoticeReceiver(impl->conn, collect_notice, &impl->notices);
  return std::unique_ptr<PgConnection>(new PgConnection(std::move(impl)));
}

plat::Result<StatementOutcome> PgConnection::execute(const std::string& sql) {
  PGconn* conn = impl_->conn;
  impl_->notices.clear();
  PGresult* res = PQexec(conn, sql.c_str());
  StatementOutcome outcome;
  outcome.notices = std::move(impl_->notices);
  impl_->notices.clear();
  const auto status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetvalue(res, r, c));
      outcome.rows.push_back(std::move(row));
    }
    PQclear(res);
    return outcome;
  }
  std::string message;
  if (res != nullptr) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    message = primary != nullptr ? primary : trimmed(PQresultErrorMessage(res));
    PQclear(res);
  }
  if (PQstatus(conn) == CONNECTION_BAD) {
    const std::string conn_error = trimmed(PQerrorMessage(conn));
    if (!impl_->broken_logged) {
      spdlog::error("PGWire connection error: {}", conn_error);
      impl_->broken_logged = true;
    }
    if (message.empty()) message = conn_error;
  }
  if (message.empty()) message = "unknown error";
  return plat::fail(message);
}

}  // namespace tw
