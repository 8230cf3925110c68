#include "tidewright/src/ingestion/flight/flight_connection.hpp"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/text/shown_text.hpp"
#include "platform/memory/freed_heap.hpp"
#include "tidewright/src/config/credentials.hpp"
#include "tidewright/src/ingestion/flight/flight_endpoint.hpp"
#include "tidewright/src/ingestion/flight/flight_service.grpc.pb.h"

namespace tw::flight {
namespace {

// Freed memory kept in the heaps while streaming: room for the buffers of many batches in flight.
constexpr std::size_t kFreedHeapKept = std::size_t{64} << 20;

// The server name checked when a private CA is configured.
constexpr const char* kPrivateCaServerName = "localhost";

// The system's trust store as OpenSSL finds it (SSL_CERT_FILE, else its default bundle). Empty
// when it cannot be read, which leaves gRPC to its own default roots; never "trust everything".
std::string system_root_certificates() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = (from_env != nullptr && *from_env != '\0') ? from_env : X509_get_default_cert_file();
  auto pem = plat::read_file(path);
  return pem ? std::move(*pem) : std::string();
}

// Why a channel that failed to connect failed. gRPC keeps the reason inside the channel; a call
// that is not willing to wait for the connection fails at once and carries it as its message.
std::string connection_failure_text(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = arrow::flight::protocol::FlightService::NewStub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // The channel has just reported the failure and waits out a back-off before trying again, so
  // this call fails without reaching any server.
  auto stream = stub->DoExchange(&context);
  stream->WritesDone();
  arrow::flight::protocol::FlightData ignored;
  while (stream->Read(&ignored)) {
  }
  const grpc::Status status = stream->Finish();
  if (status.error_message().empty()) return "the connection could not be established";
  return plat::shown_text(status.error_message(), plat::kQuotedTextLimit);
}

// A connected channel is never destroyed. gRPC runs the callbacks of its calls on threads that the
// last channel joins when it goes: destroying it on one of those threads (where a call's last
// reference may drop) corrupts the process, and destroying it anywhere waits for every call still
// open, for ever if the server never ends one. A run makes one connection, so keeping it costs
// nothing.
void keep_for_process_lifetime(const std::shared_ptr<grpc::Channel>& channel) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>();
  std::lock_guard lock(mutex);
  kept->push_back(channel);
}

}  // namespace

plat::Result<std::shared_ptr<grpc::Channel>> open_flight_channel(const FlightChannelSettings& settings) {
  // gRPC encrypts each message into buffers of its own and frees them once written: about a
  // batch's worth per message. With the C library's default the heap shrank after most messages
  // and was faulted in again for the next, a third of the streaming agent's time.
  plat::keep_freed_heap(kFreedHeapKept);
  grpc::SslCredentialsOptions tls;
  grpc::ChannelArguments arguments;
  if (settings.ca_cert_path) {
    auto pem = plat::read_regular_file(*settings.ca_cert_path, kCaCertFileLimit);
    if (!pem) {
      return plat::fail(
          plat::Error(fmt::format("Failed to read CA cert {}: {}", *settings.ca_cert_path, pem.error().message()),
                      plat::ErrorKind::Io));
    }
    tls.pem_root_certs = std::move(*pem);
    arguments.SetSslTargetNameOverride(kPrivateCaServerName);
  } else {
    tls.pem_root_certs = system_root_certificates();
  }
  // After the server went away, try to reach it again within seconds, not gRPC's default minutes:
  // batches kept for redelivery wait on the connection.
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5'000);

  auto endpoint = parse_flight_endpoint(rewrite_flight_url(settings.flight_url));
  if (!endpoint) return plat::fail(endpoint.error());

  auto channel = grpc::CreateCustomChannel(endpoint->target(), grpc::SslCredentials(tls), arguments);
  const auto failed = [&](const std::string& why) {
    return plat::fail(plat::Error(fmt::format("FlightRPC connect to {} failed: {}", settings.flight_url, why),
                                  plat::ErrorKind::Network));
  };

  const auto deadline = std::chrono::system_clock::now() + settings.connect_timeout;
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return failed(connection_failure_text(channel));
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      const auto seconds = std::chrono::duration<double>(settings.connect_timeout).count();
      return failed(fmt::format("no connection within {} s", seconds));
    }
    state = channel->GetState(/*try_to_connect=*/true);
  }
  keep_for_process_lifetime(channel);
  return channel;
}

}  // namespace tw::flight
