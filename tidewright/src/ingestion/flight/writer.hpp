#pragma once
// The sink that streams record batches to the server over Arrow Flight: one long-lived DoExchange
// call per topic on one shared TLS connection. A topic's first batch opens its call with the
// table's schema and the topic's bearer token; later batches follow on the same call through a
// bounded queue; a call that has ended is replaced by the next batch.

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async_mutex.hpp"
#include "platform/async/handoff.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"
#include "tidewright/src/ingestion/flight/exchange_call.hpp"

namespace tw {

// How long the writer waits for the server. Only tests change them.
struct FlightWaits {
  // TCP, TLS and HTTP/2 set-up of the connection.
  std::chrono::milliseconds connect{10'000};
  // The server's first answer on a new call (the `sessions` lock is held meanwhile).
  std::chrono::milliseconds first_answer{15'000};
  // `close`: the server finishing the calls.
  std::chrono::milliseconds close{30'000};
};

class FlightWriter final : public BatchSender {
 public:
  // Connects nothing; cannot fail.
  FlightWriter(std::string flight_url, std::string auth_token, std::optional<std::string> ca_cert_path,
               std::optional<std::string> catalog_name, FlightWaits waits = {});
  ~FlightWriter() override;

  // The per-topic ingestion tokens (credentials.json's `topic_tokens`). Set before the writer is
  // shared.
  void set_topic_tokens(std::map<std::string, std::string> topic_tokens) { topic_tokens_ = std::move(topic_tokens); }

  asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) override;
  // Ends every open call and waits, at most `FlightWaits::close`, until the server has finished
  // them. The writer stays usable.
  asio::awaitable<void> close() override;
  // Proves that the server takes a DoExchange call for the topic's table with the topic's token.
  asio::awaitable<plat::Status> preflight(std::string topic) override;

  // Connections made so far (one unless connecting failed).
  int connections_made() const { return connections_made_; }

 private:
  using Sender = std::shared_ptr<flight::CallSender>;

  // The shared channel, connecting first when there is none yet.
  asio::awaitable<plat::Result<std::shared_ptr<grpc::Channel>>> connect_flight();
  // Opens the topic's call with `schema`; called with `sessions_mutex_` held.
  asio::awaitable<plat::Result<Sender>> open_session(const std::string& topic, plat::arrow::SchemaPtr schema);
  // The `authorization` value for the topic ("" for none), or "Invalid auth header".
  plat::Result<std::string> authorization_for(const std::string& topic) const;
  // Waits for the server's first answer on `call`, at most `waits_.first_answer`.
  asio::awaitable<flight::CallStart> first_answer(flight::ExchangeCall& call);

  const std::string flight_url_;
  const std::string auth_token_;
  const std::optional<std::string> ca_cert_path_;
  const std::optional<std::string> catalog_name_;
  std::map<std::string, std::string> topic_tokens_;
  const FlightWaits waits_;

  // Lock order: `sessions_mutex_` first, then `channel_mutex_` or `reader_tasks_mutex_`.
  plat::AsyncMutex channel_mutex_;
  std::shared_ptr<grpc::Channel> channel_;
  plat::AsyncMutex sessions_mutex_;
  std::map<std::string, Sender> sessions_;
  plat::AsyncMutex reader_tasks_mutex_;
  std::vector<std::shared_ptr<plat::Handoff<flight::CallFinished>>> reader_tasks_;

  std::atomic<int> connections_made_{0};
};

}  // namespace tw
