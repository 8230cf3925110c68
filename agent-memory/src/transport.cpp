/*
 * Carries one request to the desktop app and checks the answer. send_request reads the endpoint
 * file, connects, checks who owns the listener, and only then builds and sends the line that holds
 * the token. receive_all collects the answer and check_response accepts it only if the envelope
 * and the schema name inside it fit. A failure on the way becomes a TransportOutcome holding an
 * error object, the same form in which the app's own errors are returned.
 */
#include "agent-memory/src/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "agent-memory/src/endpoint_discovery.hpp"
#include "agent-memory/src/error_objects.hpp"
#include "agent-memory/src/listener_owner.hpp"
#include "platform/json/json_record.hpp"

namespace agent_memory {

namespace {

TransportOutcome transport_error(std::string_view message) { return {false, error_object(message)}; }

// Owns the descriptor and can't be copied, so it is closed once, on whichever path send_request
// leaves. A negative descriptor is allowed and not closed, which lets the result of ::socket be
// wrapped before it is checked.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects in non-blocking mode so that poll can bound the wait; a blocking connect would wait as
// long as the kernel chooses.
bool connect_loopback(int fd, std::uint16_t port, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    // Fixed once, so a signal doesn't restart the wait: interrupted after 500 of 2000 ms, the next
    // poll gets about 1500.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, POLLOUT, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      break;
    }
    // The socket also becomes writable when the connection attempt fails; SO_ERROR tells the two
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Back to the original blocking mode, which the send and receive time-outs set later depend on.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// 1500 ms becomes 1 s and 500000 µs. The limit holds for each send or recv call, not for the whole
// exchange, and a zero timeval means no limit.
bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, never more than MAX_RESPONSE_BYTES + 1 bytes; false on failure or time-out.
bool receive_all(int fd, std::string& out) {
  // The one byte beyond the limit lets check_response tell an answer of exactly 524288 bytes,
  // which is allowed, from a longer one, without reading the longer one to its end.
  out.assign(MAX_RESPONSE_BYTES + 1, '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESHUTDOWN) break;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return true;
}

std::string_view operation_name(const AgentMemoryOperation& op) {
  return std::holds_alternative<AgentMemorySearchInput>(op) ? "search" : "context";
}

std::string_view operation_schema(const AgentMemoryOperation& op) {
  return std::holds_alternative<AgentMemorySearchInput>(op) ? kSearchSchema : kContextSchema;
}

bool is_string_member(const JsonDocument& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string();
}

}  // namespace

bool check_output_schema(const JsonDocument& output, std::string_view expected) {
  if (!output.is_object()) return false;
  auto it = output.find("schema_version");
  return it != output.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// check_output_schema comes first because it proves that the value is an object, which
// is_string_member takes for granted.
bool check_error_object(const JsonDocument& error) {
  return check_output_schema(error, kErrorSchema) && is_string_member(error, "code") &&
         is_string_member(error, "message");
}

// The token goes through dump, which quotes and escapes it; the input is inserted as the JSON text
// its writer returns. A search gives
// {"protocol_version":1,"token":"...","operation":"search","input":...}.
std::string build_request_json(std::string_view token, const AgentMemoryOperation& operation) {
  std::string line = "{\"protocol_version\":1,\"token\":";
  line += JsonDocument(std::string(token)).dump();
  line += ",\"operation\":\"";
  line += operation_name(operation);
  line += "\",\"input\":";
  if (const auto* search = std::get_if<AgentMemorySearchInput>(&operation)) {
    line += write_search_input(*search);
  } else {
    line += write_context_input(std::get<AgentMemoryContextInput>(operation));
  }
  line += '}';
  return line;
}

TransportOutcome check_response(std::string_view bytes, std::string_view schema) {
  if (bytes.empty() || bytes.size() > MAX_RESPONSE_BYTES) return transport_error(kResponseTooLarge);
  // The order here sets the indices used below: 0 version, 1 ok, 2 output, 3 error. The first two
  // are required and are read without a null test; the others may be absent.
  static constexpr std::array<plat::json::FieldSpec, 4> kFields{
      {{"protocol_version", true}, {"ok", true}, {"output"}, {"error"}}};
  auto parsed = plat::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return transport_error(kInvalidResponse);
  auto rec = plat::json::Record::read(*parsed, "struct AgentMemoryTransportResponse", kFields,
                                      plat::json::UnknownFields::Refuse);
  if (!rec) return transport_error(kInvalidResponse);
  auto version = plat::json::as_u32(*(*rec)[0]);
  auto ok = plat::json::as_bool(*(*rec)[1]);
  if (!version || !ok) return transport_error(kInvalidResponse);
  // A null document stands for an absent member, so the checks below need only is_null.
  JsonDocument output(nullptr);
  JsonDocument error(nullptr);
  if ((*rec)[2] != nullptr) {
    auto v = to_document(*(*rec)[2]);
    if (!v) return transport_error(kInvalidResponse);
    output = std::move(*v);
  }
  if ((*rec)[3] != nullptr) {
    auto v = to_document(*(*rec)[3]);
    if (!v) return transport_error(kInvalidResponse);
    error = std::move(*v);
  }
  if (*version != TRANSPORT_PROTOCOL_VERSION) return transport_error(kInvalidResponse);
  // Exactly the member that matches `ok` may be present: an answer with ok true and both an output
  // and an error object is refused, and so is one with neither.
  if (*ok) {
    if (output.is_null() || !error.is_null() || !check_output_schema(output, schema)) {
      return transport_error(kInvalidResponse);
    }
    return {true, std::move(output)};
  }
  if (!output.is_null() || error.is_null() || !check_error_object(error)) return transport_error(kInvalidResponse);
  return {false, std::move(error)};
}

TransportOutcome send_request(const std::filesystem::path& data_dir, AgentMemoryOperation operation,
                              const TransportLimits& limits) {
  // Read anew for each request, so a changed port or token takes effect on the next call. The
  // reader's own message is passed on in the error object.
  auto endpoint = read_endpoint_file(data_dir);
  if (!endpoint) return transport_error(endpoint.error().message());

  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0 || !connect_loopback(socket.get(), endpoint->port, limits.connect_timeout)) {
    return transport_error(kAppUnavailable);
  }
  if (!set_timeouts(socket.get(), limits.io_timeout)) return transport_error(kAppUnavailable);
  // The token goes only to a listener of this user; anything else on the port is treated as no app.
  if (!loopback_listener_is_own(endpoint->port)) return transport_error(kAppUnavailable);

  std::string request = build_request_json(endpoint->token, operation);
  // Measured before the line feed is added, so the largest request puts 32769 bytes on the
  // connection.
  if (request.size() > MAX_REQUEST_BYTES) return transport_error(kRequestTooLarge);
  request += '\n';
  if (!send_all(socket.get(), request)) return transport_error(kAppUnavailable);

  std::string response;
  if (!receive_all(socket.get(), response)) return transport_error(kAppUnavailable);
  return check_response(response, operation_schema(operation));
}

}  // namespace agent_memory
