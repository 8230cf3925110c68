// A Flight server for benchmarks that only counts: DoExchange over TLS, each call's first message
// answered, every record-batch message's rows read from its IPC header (the body is not decoded),
// the call ended with OK once the client has ended its request stream. Lighter than the Node test
// server, so that the agent, not the sink, is what a benchmark measures.
//
// Usage: flight_count_sink <certificate> <key>
// Speaks the Node test server's control lines on stdin/stdout, as far as benchmarks use them:
// prints {"port": N}, answers {"cmd": "behave"} with {"ok": true} (the behaviour cannot be changed)
// and {"cmd": "report"} with {"calls": [{path, batches, row_count, bytes, finished}]}.

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/arrow/ipc_message.hpp"
#include "platform/fs/files.hpp"
#include "tidewright/src/ingestion/flight/flight_service.grpc.pb.h"

namespace {

namespace proto = arrow::flight::protocol;

struct CallCount {
  std::vector<std::string> path;
  std::int64_t batches = 0;
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  bool finished = false;
};

class CountingService final : public proto::FlightService::Service {
 public:
  grpc::Status DoExchange(grpc::ServerContext*,
                          grpc::ServerReaderWriter<proto::FlightData, proto::FlightData>* stream) override {
    auto count = std::make_shared<CallCount>();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(count);
    }
    proto::FlightData data;
    bool first = true;
    CallCount local;
    while (stream->Read(&data)) {
      if (first) {
        first = false;
        if (data.has_flight_descriptor()) {
          for (const auto& p : data.flight_descriptor().path()) local.path.push_back(p);
        }
        proto::FlightData answer;
        answer.set_app_metadata("ok");
        stream->Write(answer);
        continue;
      }
      const auto& header = data.data_header();
      auto info = plat::arrow::inspect_message(
          std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
      if (!info) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, info.error().message());
      local.batches += 1;
      local.rows += info->length;
      local.bytes += static_cast<std::int64_t>(header.size() + data.data_body().size());
    }
    local.finished = true;
    std::lock_guard lock(mutex_);
    *count = std::move(local);
    return grpc::Status::OK;
  }

  nlohmann::json report() {
    std::lock_guard lock(mutex_);
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& c : calls_) {
      calls.push_back({{"path", c->path}, {"batches", c->batches}, {"row_count", c->rows}, {"bytes", c->bytes},
                       {"finished", c->finished}});
    }
    return calls;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<CallCount>> calls_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: flight_count_sink <certificate> <key>\n";
    return 2;
  }
  auto cert = plat::read_file(argv[1]);
  auto key = plat::read_file(argv[2]);
  if (!cert || !key) {
    std::cerr << "cannot read the certificate or key\n";
    return 1;
  }
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({*key, *cert});
  CountingService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::cout << nlohmann::json{{"port", port}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto command = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json reply = {{"ok", true}};
    if (!command.is_discarded() && command.value("cmd", "") == "report") reply = {{"calls", service.report()}};
    std::cout << reply.dump() << std::endl;
  }
  server->Shutdown();
  return 0;
}
