#include "tidewright/src/ingestion/flight/writer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "tidewright/src/ingestion/flight/flight_auth.hpp"
#include "tidewright/src/ingestion/flight/flight_connection.hpp"
#include "tidewright/src/ingestion/flight/flight_messages.hpp"
#include "tidewright/src/ingestion/flight/grpc_status_text.hpp"

namespace tw {

using flight::CallStart;
using flight::ExchangeCall;
using flight::SendOutcome;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessionQueueCapacity = 256;
// How often a call's supervisor looks at it.
constexpr auto kSupervisionTick = std::chrono::milliseconds(50);

asio::awaitable<void> sleep_for(Clock::duration how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

plat::Error session_closed(const std::string& topic) {
  return plat::Error(fmt::format("FlightRPC session closed for topic {} \u2014 will reconnect on next batch", topic),
                     plat::ErrorKind::Network);
}

// Ends the call's request stream once it has lived its time or gone a while without a new batch,
// and cancels it when it waits on a server that no longer moves. Returns when the call is over.
asio::awaitable<void> supervise_call(std::shared_ptr<ExchangeCall> call, std::string topic, FlightWaits waits) {
  const auto seal_at = Clock::now() + waits.call_life;
  bool sealed = false;
  for (;;) {
    auto next = Clock::now() + kSupervisionTick;
    if (!sealed) next = std::min(next, seal_at);
    auto done = co_await call->finished()->wait_until(next);
    if (done) co_return;
    const auto now = Clock::now();
    if (!sealed && (now >= seal_at || now - call->last_queued() >= waits.call_idle)) {
      call->seal();
      sealed = true;
    }
    if (call->waiting_on_server() && now - call->last_progress() >= waits.stall) {
      spdlog::warn("FlightRPC call for topic {} made no progress for {} s; cancelling it", topic,
                   seconds(waits.stall));
      call->cancel();
      co_await call->finished()->wait();
      co_return;
    }
  }
}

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
  std::weak_ptr<FlightWriter> writer = weak_from_this();
  call->on_end([writer, topic](std::vector<Ticket> tickets, bool confirmed) {
    if (auto self = writer.lock()) {
      self->settle(topic, std::move(tickets), confirmed);
      return;
    }
    for (auto& t : tickets) {
      if (t.note) t.note(confirmed);
    }
  });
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

  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(lanes_mutex_);
    // Calls that are over need no cancelling; dropping them keeps the list short in a long run.
    std::erase_if(live_calls_, [](const auto& c) { return c.expired(); });
    live_calls_.push_back(call);
    executor = executor_;
  }
  if (executor) asio::co_spawn(*executor, supervise_call(call, topic, waits_), asio::detached);
  co_return sender;
}

asio::awaitable<plat::Status> FlightWriter::send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) {
  co_return co_await send_batch_tracked(std::move(topic), std::move(batch), DeliveryNote());
}

asio::awaitable<plat::Status> FlightWriter::send_batch_tracked(std::string topic, plat::arrow::RecordBatchPtr batch,
                                                               DeliveryNote delivered) {
  if (batch->num_rows() == 0) {
    if (delivered) delivered(true);
    co_return plat::Status{};
  }
  {
    // The caller's runtime is where supervision and redelivery run (the latest caller's: its runtime
    // is alive now).
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(lanes_mutex_);
    executor_ = executor;
  }

  auto message = flight::batch_message(batch);
  if (!message) co_return plat::fail(message.error());
  const std::size_t bytes = message->ipc_bytes;
  co_await reserve(topic, bytes);

  std::optional<Ticket> ticket(std::in_place);
  ticket->batch = batch;
  ticket->bytes = bytes;
  ticket->note = std::move(delivered);
  {
    std::lock_guard lock(lanes_mutex_);
    ticket->seq = next_seq_++;
    Lane& lane = lanes_[topic];
    if (redeliver_ && lane.retrying) {
      // Earlier batches wait for the server: this one joins them rather than overtaking them.
      lane.backlog.push_back(std::move(*ticket));
      co_return plat::Status{};
    }
  }

  auto schema = batch->schema();
  auto sent = co_await deliver(topic, schema, message->bytes, ticket);
  if (sent) co_return sent;
  if (redeliver_ && sent.error().kind() != plat::ErrorKind::InvalidInput) {
    keep_for_redelivery(topic, std::move(*ticket), sent.error().message());
    co_return plat::Status{};
  }
  std::vector<Ticket> refused;
  refused.push_back(std::move(*ticket));
  refused.back().note = nullptr;  // not accepted: the caller learns it from the result
  release(topic, std::move(refused), false);
  co_return sent;
}

asio::awaitable<plat::Status> FlightWriter::deliver(const std::string& topic, const plat::arrow::SchemaPtr& schema,
                                                    grpc::ByteBuffer& message, std::optional<Ticket>& ticket) {
  const std::int64_t rows = ticket && ticket->batch ? ticket->batch->num_rows() : 0;
  // A call may be sealed between taking it and queueing on it: then the next call takes the batch.
  for (int attempt = 0; attempt < 3; ++attempt) {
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
        auto opened = co_await open_session(topic, schema);
        if (!opened) co_return plat::fail(opened.error());
        sender = *opened;
        sessions_[topic] = sender;
      }
    }

    const SendOutcome outcome = co_await sender->call().send(message, ticket);
    if (outcome == SendOutcome::Queued) {
      spdlog::debug("FlightRPC: topic={} rows={} sent", topic, rows);
      if (sender->call().batches_carried() >= kBatchesPerCall) sender->call().seal();
      co_return plat::Status{};
    }
    {
      auto guard = co_await sessions_mutex_.lock();
      // Another batch may have replaced the call already; that new call stays.
      auto it = sessions_.find(topic);
      if (it != sessions_.end() && it->second == sender) sessions_.erase(it);
    }
    if (outcome == SendOutcome::Ended) break;
  }
  co_return plat::fail(session_closed(topic));
}

asio::awaitable<void> FlightWriter::reserve(const std::string& topic, std::size_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    bool reserved = false;
    auto initiation = [this, &topic, bytes, executor, &reserved](auto handler) {
      plat::PostedHandler<> waiter(std::move(handler), executor);
      std::lock_guard lock(lanes_mutex_);
      Lane& lane = lanes_[topic];
      if (lane.unconfirmed == 0 || lane.unconfirmed_bytes + bytes <= kUnconfirmedBytesPerTopic) {
        ++lane.unconfirmed;
        lane.unconfirmed_bytes += bytes;
        reserved = true;
        waiter.post();
        return;
      }
      lane.room_waiters.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    if (reserved) co_return;
  }
}

void FlightWriter::settle(const std::string& topic, std::vector<Ticket> tickets, bool confirmed) {
  if (tickets.empty()) return;
  if (!confirmed && redeliver_) {
    std::optional<asio::any_io_executor> start_on;
    {
      std::lock_guard lock(lanes_mutex_);
      if (!giving_up_) {
        spdlog::warn("FlightRPC call for topic {} ended before the server confirmed {} batch(es); sending them again",
                     topic, tickets.size());
        Lane& lane = lanes_[topic];
        for (auto& t : tickets) lane.backlog.push_back(std::move(t));
        std::sort(lane.backlog.begin(), lane.backlog.end(),
                  [](const Ticket& a, const Ticket& b) { return a.seq < b.seq; });
        if (!lane.retrying) start_on = executor_;
        lane.retrying = true;
        tickets.clear();
      }
    }
    if (start_on) start_redelivery(topic, *start_on);
    if (tickets.empty()) return;
  }
  release(topic, std::move(tickets), confirmed);
}

void FlightWriter::release(const std::string& topic, std::vector<Ticket> tickets, bool delivered) {
  std::vector<DeliveryNote> notes;
  {
    std::lock_guard lock(lanes_mutex_);
    Lane& lane = lanes_[topic];
    for (auto& t : tickets) {
      lane.unconfirmed -= std::min<std::size_t>(lane.unconfirmed, 1);
      lane.unconfirmed_bytes -= std::min(lane.unconfirmed_bytes, t.bytes);
      if (t.note) notes.push_back(std::move(t.note));
    }
    while (!lane.room_waiters.empty()) {
      lane.room_waiters.front().post();
      lane.room_waiters.pop_front();
    }
  }
  for (auto& note : notes) note(delivered);
}

void FlightWriter::keep_for_redelivery(const std::string& topic, Ticket ticket, const std::string& why) {
  std::optional<asio::any_io_executor> start_on;
  {
    std::lock_guard lock(lanes_mutex_);
    Lane& lane = lanes_[topic];
    lane.backlog.push_back(std::move(ticket));
    if (!lane.retrying) start_on = executor_;
    lane.retrying = true;
  }
  if (start_on) {
    spdlog::warn("FlightRPC delivery for topic {} failed: {}; keeping its batches and trying again", topic, why);
    start_redelivery(topic, *start_on);
  }
}

void FlightWriter::start_redelivery(const std::string& topic, const asio::any_io_executor& executor) {
  asio::co_spawn(executor, [self = shared_from_this(), topic]() { return self->redeliver(topic); }, asio::detached);
}

asio::awaitable<void> FlightWriter::redeliver(std::string topic) {
  auto delay = Clock::duration(waits_.retry_first);
  bool wait_first = true;
  for (;;) {
    if (wait_first) co_await sleep_for(delay);
    std::vector<Ticket> kept;
    {
      std::lock_guard lock(lanes_mutex_);
      Lane& lane = lanes_[topic];
      if (lane.backlog.empty() || giving_up_) {
        lane.retrying = false;
        co_return;
      }
      kept.swap(lane.backlog);
    }
    std::size_t i = 0;
    plat::Status failure;
    for (; i < kept.size(); ++i) {
      auto message = flight::batch_message(kept[i].batch);
      std::optional<Ticket> ticket(std::move(kept[i]));
      if (message) {
        auto schema = ticket->batch->schema();
        failure = co_await deliver(topic, schema, message->bytes, ticket);
      } else {
        failure = plat::fail(message.error());
      }
      if (!failure) {
        kept[i] = std::move(*ticket);
        break;
      }
    }
    if (i == kept.size()) {
      delay = waits_.retry_first;
      wait_first = false;  // more may have come meanwhile: look at once
      continue;
    }
    const bool permanent = failure.error().kind() == plat::ErrorKind::InvalidInput;
    std::vector<Ticket> lost;
    {
      std::lock_guard lock(lanes_mutex_);
      Lane& lane = lanes_[topic];
      if (permanent || giving_up_) {
        for (std::size_t j = i; j < kept.size(); ++j) lost.push_back(std::move(kept[j]));
      } else {
        for (std::size_t j = i; j < kept.size(); ++j) lane.backlog.push_back(std::move(kept[j]));
        std::sort(lane.backlog.begin(), lane.backlog.end(),
                  [](const Ticket& a, const Ticket& b) { return a.seq < b.seq; });
      }
    }
    if (!lost.empty()) {
      spdlog::error("FlightRPC: {} batch(es) of topic {} could not be delivered: {}", lost.size(), topic,
                    failure.error().message());
      bool more = false;
      {
        std::lock_guard lock(lanes_mutex_);
        Lane& lane = lanes_[topic];
        // Batches that joined meanwhile are given their own chance.
        more = !lane.backlog.empty() && !giving_up_;
        if (!more) lane.retrying = false;
      }
      release(topic, std::move(lost), false);
      if (!more) co_return;
      wait_first = false;
      continue;
    }
    if (!wait_first) delay = waits_.retry_first;
    else delay = std::min<Clock::duration>(delay * 2, waits_.retry_max);
    wait_first = true;
    spdlog::warn("FlightRPC: {} batch(es) of topic {} wait for the server ({}); trying again in {} s",
                 kept.size() - i, topic, failure.error().message(), seconds(delay));
  }
}

std::size_t FlightWriter::unconfirmed_total() const {
  std::lock_guard lock(lanes_mutex_);
  std::size_t n = 0;
  for (const auto& [topic, lane] : lanes_) n += lane.unconfirmed;
  return n;
}

asio::awaitable<void> FlightWriter::close() {
  std::map<std::string, Sender> sessions;
  {
    auto guard = co_await sessions_mutex_.lock();
    sessions.swap(sessions_);
  }
  sessions.clear();  // releases each call's sending end: its request stream ends, and the server confirms it

  const auto deadline = Clock::now() + waits_.close;
  while (unconfirmed_total() > 0) {
    if (Clock::now() >= deadline) break;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  if (unconfirmed_total() == 0) co_return;
  spdlog::warn("Timed out waiting for server to close FlightRPC streams");

  // What is still unconfirmed is given up: kept batches are told lost, open calls cancelled (their
  // batches are then told lost as they end).
  std::vector<std::pair<std::string, std::vector<Ticket>>> kept;
  std::vector<std::shared_ptr<ExchangeCall>> calls;
  {
    std::lock_guard lock(lanes_mutex_);
    giving_up_ = true;
    for (auto& [topic, lane] : lanes_) {
      if (!lane.backlog.empty()) kept.emplace_back(topic, std::move(lane.backlog));
      lane.backlog.clear();
    }
    for (const auto& weak : live_calls_) {
      if (auto call = weak.lock()) calls.push_back(std::move(call));
    }
  }
  for (auto& [topic, tickets] : kept) release(topic, std::move(tickets), false);
  for (const auto& call : calls) call->cancel();
  const auto settled_by = Clock::now() + std::chrono::seconds(1);
  while (unconfirmed_total() > 0 && Clock::now() < settled_by) co_await sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(lanes_mutex_);
  giving_up_ = false;
}

}  // namespace tw
