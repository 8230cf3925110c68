#pragma once
// Opening the TLS connection to the server's Flight endpoint.

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace tw::flight {

struct FlightChannelSettings {
  std::string flight_url;                   // as configured; quoted unchanged in errors
  std::optional<std::string> ca_cert_path;  // PEM file of the CA that signed the server's certificate
  std::chrono::milliseconds connect_timeout{10'000};
};

// Blocking: builds a TLS channel and waits until TCP, TLS and HTTP/2 are up, at most
// `connect_timeout`.
//
// Trust: the certificates of `ca_cert_path` when it is set, and then the server's certificate is
// checked for the name "localhost" (a private CA issues it for the machine that runs the server);
// otherwise the system's roots and the host name of the URL. The certificate is always verified.
//
// Errors: "Failed to read CA cert {}: {}" (before anything else), "Invalid Flight URL {}: {}",
// "FlightRPC connect to {} failed: {}".
plat::Result<std::shared_ptr<grpc::Channel>> open_flight_channel(const FlightChannelSettings& settings);

}  // namespace tw::flight
