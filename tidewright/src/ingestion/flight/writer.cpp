#include "tidewright/src/ingestion/flight/writer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <thread>

#include "tidewright/src/ingestion/flight/flight_auth.hpp"
#include "tidewright/src/ingestion/flight/flight_connection.hpp"
#include "tidewright/src/ingestion/flight/flight_messages.hpp"
#include "tidewright/src/ingestion/flight/grpc_status_text.hpp"

namespace tw {

using flight::CallStart;
using flight::ExchangeCall;

namespace {

constexpr std::size_t kSessionQueueCapacity = 256;

}  // namespace

FlightWriter::FlightWriter(std::string flight_url, std::string auth_token, std::optional<std::string> ca_cert_path,
                           std::optional<std::string> catalog_name, FlightWaits waits)
    : flight_url_(std::move(flight_url)),
      auth_token_(std::move(auth_token)),
      ca_cert_path_(std::move(ca_cert_path)),
      catalog_name_(std::move(catalog_name)),
      waits_(waits) {}

FlightWriter::~FlightWriter() = default;

asio::awaitable<plat::Result<std::shared_ptr<grpc::Channel>>> FlightWriter::connect_flight() {
  auto guard = co_await channel_mutex_.lock();
  if (channel_) co_return channel_;

  // Connecting blocks, for a bounded time, so it runs on a thread of its own.
  auto outcome = plat::Handoff<plat::Result<std::shared_ptr<grpc::Channel>>>::create();
  flight::FlightChannelSettings settings;
  settings.flight_url = flight_url_;
  settings.ca_cert_path = ca_cert_path_;
  settings.connect_timeout = waits_.connect;
  std::thread([settings = std::move(settings), outcome] {
    try {
      outcome->set(flight::open_flight_channel(settings));
    } catch (const std::exception& e) {
      outcome->set(plat::fail(fmt::format("FlightRPC connect to {} failed: {}", settings.flight_url, e.what())));
    }
  }).detach();
  auto channel = co_await outcome->wait();
  if (!channel) co_return channel;
  ++connections_made_;
  channel_ = *channel;
  co_return channel_;
}

plat::Result<std::string> FlightWriter::authorization_for(const std::string& topic) const {
  const std::string token = flight::choose_topic_token(topic, topic_tokens_, auth_token_);
  if (token.empty()) return std::string();
  std::string value = flight::bearer_value(token);
  if (!flight::is_valid_header_value(value)) return plat::fail("Invalid auth header", plat::ErrorKind::InvalidInput);
  return value;
}

asio::awaitable<CallStart> FlightWriter::first_answer(ExchangeCall& call) {
  auto answer = co_await call.started()->wait_until(std::chrono::steady_clock::now() + waits_.first_answer);
  if (answer) co_return std::move(*answer);
  call.cancel();
  CallStart timed_out;
  timed_out.kind = CallStart::Kind::Failed;
  timed_out.status = grpc::Status(
      grpc::StatusCode::DEADLINE_EXCEEDED,
      fmt::format("no answer from the server within {} s", std::chrono::duration<double>(waits_.first_answer).count()));
  co_return timed_out;
}

asio::awaitable<plat::Result<FlightWriter::Sender>> FlightWriter::open_session(const std::string& topic,
                                                                               plat::arrow::SchemaPtr schema) {
  auto channel = co_await connect_flight();
  if (!channel) co_return plat::fail(channel.error());
  auto authorization = authorization_for(topic);
  if (!authorization) co_return plat::fail(authorization.error());

  flight::FlightData schema_message =
      flight::schema_flight_data(*schema, flight::descriptor_path(catalog_name_, topic));
  auto call = ExchangeCall::start(*channel, topic, kSessionQueueCapacity, *authorization, std::move(schema_message),
                                  /*log_end=*/true);
  auto sender = std::make_shared<flight::CallSender>(call);

  const CallStart start = co_await first_answer(*call);
  switch (start.kind) {
    case CallStart::Kind::Refused:
      co_return plat::fail(
          plat::Error(fmt::format("do_exchange failed for topic {}: {}", topic, flight::describe_status(start.status)),
                      plat::ErrorKind::Network));
    case CallStart::Kind::Failed:
      co_return plat::fail(plat::Error(
          fmt::format("FlightRPC session init failed for topic {}: {}", topic, flight::describe_status(start.status)),
          plat::ErrorKind::Network));
    case CallStart::Kind::Ended:
      spdlog::warn("FlightRPC empty schema response for topic {}", topic);
      break;
    case CallStart::Kind::Answered:
      spdlog::debug("FlightRPC session established for topic {}", topic);
      break;
  }

  {
    auto tasks = co_await reader_tasks_mutex_.lock();
    // Calls that have finished need no waiting for; dropping them keeps the list short in a
    // long run with many reconnections.
    std::erase_if(reader_tasks_, [](const auto& finished) { return finished->is_set(); });
    reader_tasks_.push_back(call->finished());
  }
  co_return sender;
}

asio::awaitable<plat::Status> FlightWriter::send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) {
  if (batch->num_rows() == 0) co_return plat::Status{};

  Sender sender;
  {
    auto guard = co_await sessions_mutex_.lock();
    auto it = sessions_.find(topic);
    if (it != sessions_.end() && it->second->call().closed()) {
      sessions_.erase(it);
      it = sessions_.end();
    }
    if (it != sessions_.end()) {
      sender = it->second;
    } else {
      auto opened = co_await open_session(topic, batch->schema());
      if (!opened) co_return plat::fail(opened.error());
      sender = *opened;
      sessions_[topic] = sender;
    }
  }

  auto message = flight::batch_flight_data(*batch);
  if (!message) co_return plat::fail(message.error());
  const bool queued = co_await sender->call().send(std::move(*message));
  if (queued) {
    spdlog::debug("FlightRPC: topic={} rows={} sent", topic, batch->num_rows());
    co_return plat::Status{};
  }

  {
    auto guard = co_await sessions_mutex_.lock();
    // Another batch may have replaced the ended call already; that new call stays.
    auto it = sessions_.find(topic);
    if (it != sessions_.end() && it->second == sender) sessions_.erase(it);
  }
  co_return plat::fail(
      plat::Error(fmt::format("FlightRPC session closed for topic {} \u2014 will reconnect on next batch", topic),
                  plat::ErrorKind::Network));
}

asio::awaitable<void> FlightWriter::close() {
  std::map<std::string, Sender> sessions;
  {
    auto guard = co_await sessions_mutex_.lock();
    sessions.swap(sessions_);
  }
  sessions.clear();  // releases each call's sending end: its request stream ends

  std::vector<std::shared_ptr<plat::Handoff<flight::CallFinished>>> tasks;
  {
    auto guard = co_await reader_tasks_mutex_.lock();
    tasks.swap(reader_tasks_);
  }
  if (tasks.empty()) co_return;

  const auto deadline = std::chrono::steady_clock::now() + waits_.close;
  for (const auto& finished : tasks) {
    auto done = co_await finished->wait_until(deadline);
    if (!done) {
      spdlog::warn("Timed out waiting for server to close FlightRPC streams");
      co_return;
    }
  }
}

}  // namespace tw
