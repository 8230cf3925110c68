#include "tidewright/src/provision/pg_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/text/shown_text.hpp"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A text the server sent (or libpq built around one), as our messages quote it.
std::string quoted(const std::string& text) { return plat::shown_text(text, plat::kQuotedTextLimit); }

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

std::string result_message(const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  return quoted(primary != nullptr ? primary : trimmed(PQresultErrorMessage(res)));
}

void collect_notice(void* arg, const PGresult* res) {
  auto* notices = static_cast<std::vector<std::string>*>(arg);
  if (notices->size() < PgConnection::kMaxNotices) notices->push_back(result_message(res));
}

// Waits until the socket is ready for `events`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto now = Clock::now();
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      if (now >= deadline) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // libpq's next call reports the socket's trouble
  }
}

// The connect time-out in force for `conn` (from the string, the environment or our default);
// none for 0, a negative or an unreadable value, as libpq takes them.
std::optional<std::chrono::seconds> connect_timeout_of(PGconn* conn) {
  std::optional<std::chrono::seconds> timeout;
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return timeout;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    char* end = nullptr;
    const long seconds = std::strtol(o->val, &end, 10);
    if (end != o->val && *end == '\0' && seconds > 0) timeout = std::chrono::seconds(seconds);
  }
  PQconninfoFree(options);
  return timeout;
}

}  // namespace

struct PgConnection::Impl {
  PGconn* conn = nullptr;
  PgLimits limits;
  std::vector<std::string> notices;
  // Why the connection ended, once it has broken or been given up on.
  std::optional<std::string> ended;

  ~Impl() { close(); }

  void close() {
    if (conn != nullptr) PQfinish(conn);
    conn = nullptr;
  }

  // The connection has ended for `reason`: said once in the log, and the reason of every later
  // statement's failure.
  std::string end(std::string reason) {
    if (!ended) {
      spdlog::error("PGWire connection error: {}", reason);
      ended = std::move(reason);
    }
    close();
    return *ended;
  }
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::~PgConnection() = default;

plat::Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& connection_string,
                                                                  const PgLimits& limits) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &parse_error);
  if (options == nullptr) {
    std::string message = parse_error != nullptr ? without_quoted_fragments(trimmed(parse_error)) : "out of memory";
    if (parse_error != nullptr) PQfreemem(parse_error);
    return plat::fail("Invalid connection string: " + message, plat::ErrorKind::InvalidInput);
  }
  PQconninfoFree(options);

  // Our connect time-out goes before the string, so that a `connect_timeout` in the string wins;
  // PGCONNECT_TIMEOUT, when set, stands in for ours.
  const std::string default_timeout = std::to_string(limits.connect_timeout.count());
  std::vector<const char*> keywords, values;
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords.push_back("connect_timeout");
    values.push_back(default_timeout.c_str());
  }
  keywords.push_back("dbname");
  values.push_back(connection_string.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->conn = PQconnectStartParams(keywords.data(), values.data(), 1);
  if (impl->conn == nullptr) return plat::fail("Failed to connect: out of memory", plat::ErrorKind::Network);
  // Notices may come while connecting: they are collected, never printed by libpq itself.
  PQsetNoticeReceiver(impl->conn, collect_notice, &impl->notices);
  const auto timeout = connect_timeout_of(impl->conn);
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(impl->conn) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!wait_for(PQsocket(impl->conn), events, deadline)) {
      return plat::fail(fmt::format("Failed to connect: the server did not complete the connection within {} "
                                    "seconds (connect_timeout)",
                                    timeout->count()),
                        plat::ErrorKind::Network);
    }
    polling = PQconnectPoll(impl->conn);
  }
  if (PQstatus(impl->conn) != CONNECTION_OK) {
    return plat::fail(quoted(trimmed(PQerrorMessage(impl->conn))), plat::ErrorKind::Network);
  }
  impl->notices.clear();
  if (PQsetnonblocking(impl->conn, 1) != 0) {
    return plat::fail(quoted(trimmed(PQerrorMessage(impl->conn))), plat::ErrorKind::Network);
  }
  return std::unique_ptr<PgConnection>(new PgConnection(std::move(impl)));
}

plat::Result<StatementOutcome> PgConnection::execute(const std::string& sql, const RowHandler& on_row) {
  Impl& impl = *impl_;
  if (impl.ended) return plat::fail(*impl.ended, plat::ErrorKind::Network);
  PGconn* conn = impl.conn;
  const auto deadline = Clock::now() + impl.limits.answer_timeout;
  const auto too_slow = [&] {
    return impl.end(fmt::format("the server did not answer the statement within {} seconds",
                                std::chrono::duration<double>(impl.limits.answer_timeout).count()));
  };
  const auto broken = [&] { return impl.end(quoted(trimmed(PQerrorMessage(conn)))); };

  impl.notices.clear();
  if (PQsendQuery(conn, sql.c_str()) != 1) return plat::fail(broken(), plat::ErrorKind::Network);
  PQsetSingleRowMode(conn);
  // The statement goes out whole, the server's answer read meanwhile so that neither side waits on
  // the other.
  int flushed = 0;
  while ((flushed = PQflush(conn)) == 1) {
    if (!wait_for(PQsocket(conn), POLLIN | POLLOUT, deadline)) return plat::fail(too_slow(), plat::ErrorKind::Network);
    if (PQconsumeInput(conn) != 1) break;
  }
  if (flushed == -1) return plat::fail(broken(), plat::ErrorKind::Network);

  std::optional<std::string> error;
  std::uint64_t rows = 0;
  std::vector<std::string_view> row;
  while (true) {
    while (PQisBusy(conn) == 1 && PQstatus(conn) == CONNECTION_OK) {
      if (!wait_for(PQsocket(conn), POLLIN, deadline)) return plat::fail(too_slow(), plat::ErrorKind::Network);
      if (PQconsumeInput(conn) != 1) break;
    }
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_SINGLE_TUPLE) {
      if (++rows > impl.limits.max_rows) {
        PQclear(res);
        return plat::fail(impl.end(fmt::format("the server sent more than {} rows for one statement",
                                               impl.limits.max_rows)),
                          plat::ErrorKind::Network);
      }
      if (on_row) {
        row.clear();
        for (int c = 0; c < PQnfields(res); ++c) {
          row.emplace_back(PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c)));
        }
        on_row(row);
      }
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      // No statement sent here asks for a copy; libpq would hand the copy state back for ever.
      PQclear(res);
      return plat::fail(impl.end("the server began a copy that no statement asked for"), plat::ErrorKind::Network);
    } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY &&
               !error) {
      error = result_message(res);
    }
    PQclear(res);
  }

  StatementOutcome outcome;
  outcome.notices = std::move(impl.notices);
  impl.notices.clear();
  if (PQstatus(conn) == CONNECTION_BAD) {
    const std::string reason = broken();
    if (!error || error->empty()) error = reason;
  }
  if (!error) return outcome;
  if (error->empty()) error = "unknown error";
  return plat::fail(*error);
}

}  // namespace tw
