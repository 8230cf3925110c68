/*
 * Sends record batches to a Flight server over an exchange call per topic and tracks each batch
 * until the server confirms it or it is given up. A batch reserves room in its topic's lane,
 * becomes a ticket and is queued on the topic's call. When that call ends, its tickets are either
 * released or, with redelivery on, moved to the lane's backlog, which a loop per topic sends again
 * on calls of its own. `sessions_mutex_` guards the open sessions and is held across awaits;
 * `lanes_mutex_` guards lanes, live calls and the stored executor, and is never held across one.
 * `close` waits for what is outstanding.
 */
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
#include <iterator>
#include <thread>

#include "tidewright/src/ingestion/flight/flight_auth.hpp"
#include "tidewright/src/ingestion/flight/flight_connection.hpp"
#include "tidewright/src/ingestion/flight/flight_endpoint.hpp"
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

// The timer's error goes into `ec` and is ignored, so a cancelled wait returns early instead of
// throwing into the caller's loop.
asio::awaitable<void> sleep_for(Clock::duration how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The kind is Network, not InvalidInput, so with redelivery on `send_batch_tracked` keeps the
// batch rather than refusing it.
plat::Error session_closed(const std::string& topic) {
  return plat::Error(fmt::format("FlightRPC session closed for topic {} \u2014 will reconnect on next batch", topic),
                     plat::ErrorKind::Network);
}

// Ends the call's request stream once it has lived its time or gone a while without a new batch,
// and cancels it when it waits on a server and makes no progress of its own for the stall time:
// none of its writes or reads completes, and none of the bytes it wrote are taken by the server (as
// `link`, when known, tells). `before_cancel` runs first. Returns when the call is over: true when it
// was cancelled for that.
asio::awaitable<bool> supervise_call(std::shared_ptr<ExchangeCall> call, std::string topic, FlightWaits waits,
                                     std::shared_ptr<flight::LinkProgress> link, std::function<void()> before_cancel) {
  // Fixed once at the start: new batches put off the idle limit below, but not this one.
  const auto seal_at = Clock::now() + waits.call_life;
  bool sealed = false;
  flight::OwnBytesProgress own_bytes;
  for (;;) {
    auto next = Clock::now() + kSupervisionTick;
    // Waking at `seal_at` itself keeps a call from outliving its time by up to a tick.
    if (!sealed) next = std::min(next, seal_at);
    auto done = co_await call->finished()->wait_until(next);
    if (done) co_return false;
    const auto now = Clock::now();
    if (!sealed && (now >= seal_at || now - call->last_queued() >= waits.call_idle)) {
      call->seal();
      sealed = true;
    }
    // Sealed and written: the request stream ends once the call has been quiet for a moment.
    if (call->end_held() && now - call->last_progress() >= waits.quiet_before_end) call->end_requests();
    if (!call->waiting_on_server()) continue;
    // Taken bytes are noted before the stall check below reads `last_moved()`, so a large write
    // that is still draining over a slow link is judged by what this round has just seen.
    if (link && own_bytes.moved(*link, call->last_write_done(), now)) call->note_bytes_taken();
    if (now - call->last_moved() >= waits.stall) {
      spdlog::warn("FlightRPC call for topic {} made no progress for {} s; cancelling it", topic,
                   seconds(waits.stall));
      // The stall must be on record before the cancel, because the cancel ends the call and
      // `settle` then looks at the lane's stalled flag to decide whether its batches are tried
      // again during `close`.
      before_cancel();
      call->cancel();
      // Waiting here means the caller acts on the stall only after this call is over.
      co_await call->finished()->wait();
      co_return true;
    }
  }
}

}  // namespace

// Nothing is connected here; the first call that is opened makes the channel.
FlightWriter::FlightWriter(std::string flight_url, std::string auth_token, std::optional<std::string> ca_cert_path,
                           std::optional<std::string> catalog_name, FlightWaits waits)
    : flight_url_(std::move(flight_url)),
      auth_token_(std::move(auth_token)),
      ca_cert_path_(std::move(ca_cert_path)),
      catalog_name_(std::move(catalog_name)),
      waits_(waits) {}

FlightWriter::~FlightWriter() = default;

// The mutex is held for the whole connect, so callers that arrive meanwhile wait and then share
// the one channel. A failure leaves `channel_` empty, and the next caller tries again.
asio::awaitable<plat::Result<std::shared_ptr<grpc::Channel>>> FlightWriter::connect_flight() {
  auto guard = co_await channel_mutex_.lock();
  if (channel_) co_return channel_;

  // Connecting blocks, for a bounded time, so it runs on a thread of its own.
  auto outcome = plat::Handoff<plat::Result<std::shared_ptr<grpc::Channel>>>::create();
  // A slot shared with the thread: it is filled before `outcome` is set and read after the wait,
  // so the hand-off orders the two accesses. It stays null when the URL does not parse into an
  // endpoint, and calls are then supervised without byte progress.
  auto link = std::make_shared<std::shared_ptr<flight::LinkProgress>>();
  flight::FlightChannelSettings settings;
  settings.flight_url = flight_url_;
  settings.ca_cert_path = ca_cert_path_;
  settings.connect_timeout = waits_.connect;
  // The detached thread captures its own copies and never `this`, so it may outlast the writer.
  std::thread([settings = std::move(settings), outcome, link] {
    try {
      auto channel = flight::open_flight_channel(settings);
      if (channel) {
        if (auto endpoint = flight::parse_flight_endpoint(flight::rewrite_flight_url(settings.flight_url))) {
          *link = flight::LinkProgress::for_host(endpoint->host_name(), endpoint->port);
        }
      }
      outcome->set(std::move(channel));
    } catch (const std::exception& e) {
      // An exception leaving a thread would end the process, and the waiting coroutine would get
      // no outcome; it becomes an ordinary failure instead.
      outcome->set(plat::fail(fmt::format("FlightRPC connect to {} failed: {}", settings.flight_url, e.what())));
    }
  }).detach();
  auto channel = co_await outcome->wait();
  if (!channel) co_return channel;
  ++connections_made_;
  link_.store(*link);
  channel_ = *channel;
  co_return channel_;
}

// No token at all is a success with an empty value. A token that cannot be a header value is
// InvalidInput, which the send and redelivery paths treat as final, since trying again with the
// same token would fail the same way.
plat::Result<std::string> FlightWriter::authorization_for(const std::string& topic) const {
  const std::string token = flight::choose_topic_token(topic, topic_tokens_, auth_token_);
  if (token.empty()) return std::string();
  std::string value = flight::bearer_value(token);
  if (!flight::is_valid_header_value(value)) return plat::fail("Invalid auth header", plat::ErrorKind::InvalidInput);
  return value;
}

// A timeout is turned into a Failed start with DEADLINE_EXCEEDED, so `open_session` handles
// silence and a failed call in one place. The call is cancelled first, so it does not linger after
// its opener has given up on it.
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

// Opens a call, sends the schema and returns once the server has answered or the call has failed.
// Both `deliver` and `open_redelivery_call` hold `sessions_mutex_` meanwhile, so opening a call
// for one topic delays lookups for the others, by at most the connect and first-answer waits.
asio::awaitable<plat::Result<FlightWriter::Sender>> FlightWriter::open_session(const std::string& topic,
                                                                               plat::arrow::SchemaPtr schema) {
  auto channel = co_await connect_flight();
  if (!channel) co_return plat::fail(channel.error());
  auto authorization = authorization_for(topic);
  if (!authorization) co_return plat::fail(authorization.error());

  // The schema goes first because the record batches that follow can be decoded only with it; the
  // descriptor beside it names the target.
  flight::FlightData schema_message =
      flight::schema_flight_data(*schema, flight::descriptor_path(catalog_name_, topic));
  std::optional<asio::any_io_executor> executor;
  {
    // Copied under the lock because concurrent senders replace `executor_`.
    std::lock_guard lock(lanes_mutex_);
    executor = executor_;
  }
  auto call = ExchangeCall::start(*channel, topic, kSessionQueueCapacity, *authorization, std::move(schema_message),
                                  /*log_end=*/true);
  // The supervisor below ends the request stream; without one it ends as soon as it may.
  if (executor) call->hold_end();
  // Held weakly so that a running call does not keep the writer alive. If the writer is gone when
  // the call ends, there is no lane to settle, but the handler still answers each ticket's note
  // with the outcome.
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
    // An end without an answer is not an error here: the session is returned, and `deliver`
    // replaces it if its call turns out to be closed.
    case CallStart::Kind::Ended:
      spdlog::warn("FlightRPC empty schema response for topic {}", topic);
      break;
    case CallStart::Kind::Answered:
      spdlog::debug("FlightRPC session established for topic {}", topic);
      break;
  }

  {
    std::lock_guard lock(lanes_mutex_);
    // Calls that are over need no cancelling; dropping them keeps the list short in a long run.
    std::erase_if(live_calls_, [](const auto& c) { return c.expired(); });
    live_calls_.push_back(call);
  }
  if (executor) {
    // The supervisor owns the call, a copy of the waits and the link, but holds the writer weakly,
    // so it can finish its work after the writer is destroyed.
    asio::co_spawn(
        *executor,
        [call, topic, waits = waits_, writer, link = link_.load()]() -> asio::awaitable<void> {
          const auto note_stall = [&] {
            if (auto self = writer.lock()) self->note_stall(topic);
          };
          const bool stalled = co_await supervise_call(call, topic, waits, link, note_stall);
          if (!stalled) co_return;
          if (auto self = writer.lock()) self->on_stall();
        },
        asio::detached);
  }
  co_return sender;
}

// Success means the batch was queued or kept for redelivery, not that the server has confirmed it;
// callers who need that use the tracked form.
asio::awaitable<plat::Status> FlightWriter::send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) {
  co_return co_await send_batch_tracked(std::move(topic), std::move(batch), DeliveryNote());
}

// The message is built before room is reserved, because the reservation needs its encoded size.
// From `reserve` on, the ticket counts against the topic until `release` takes it off. A failed
// result leaves `delivered` uncalled, so the caller hears of each batch in one way.
asio::awaitable<plat::Status> FlightWriter::send_batch_tracked(std::string topic, plat::arrow::RecordBatchPtr batch,
                                                               DeliveryNote delivered) {
  // A batch without rows counts as delivered at once; it takes no room and opens no call.
  if (batch->num_rows() == 0) {
    if (delivered) delivered(true);
    co_return plat::Status{};
  }
  if (!redeliver_ && stalled_) {
    co_return plat::fail(plat::Error(
        fmt::format("FlightRPC: not sending to topic {}: the server stopped taking data", topic),
        plat::ErrorKind::Network));
  }
  {
    // The caller's runtime is where supervision and redelivery run (the latest caller's: its runtime
    // is alive now).
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(lanes_mutex_);
    executor_ = executor;
  }

  auto message = flight::batch_messages(batch, kMaxMessageBytes);
  if (!message) co_return plat::fail(message.error());
  const std::size_t bytes = message->ipc_bytes;
  co_await reserve(topic, bytes);

  std::optional<Ticket> ticket(std::in_place);
  ticket->batch = batch;
  ticket->bytes = bytes;
  ticket->note = std::move(delivered);
  {
    // The test of `retrying` and the push share one lock with `redeliver`, which clears the flag
    // under it when the backlog is empty. Split up, a batch could land in a backlog just after its
    // loop had ended. The sequence number lets that loop restore the sending order.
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
  auto sent = co_await deliver(topic, schema, message->parts, ticket);
  if (sent) co_return sent;
  if (redeliver_ && sent.error().kind() != plat::ErrorKind::InvalidInput) {
    // From here the lane owns the batch and its reservation; the caller sees success and learns
    // the real outcome through the note.
    keep_for_redelivery(topic, std::move(*ticket), sent.error().message());
    co_return plat::Status{};
  }
  // Going through `release` gives the reserved room back and wakes senders waiting for it.
  std::vector<Ticket> refused;
  refused.push_back(std::move(*ticket));
  refused.back().note = nullptr;  // not accepted: the caller learns it from the result
  release(topic, std::move(refused), false);
  co_return sent;
}

// Finds or opens the topic's call and queues the messages on it. On `Queued` the call has taken
// the ticket; otherwise it is still in `ticket` for the caller to keep or refuse.
asio::awaitable<plat::Status> FlightWriter::deliver(const std::string& topic, const plat::arrow::SchemaPtr& schema,
                                                    std::vector<grpc::ByteBuffer>& messages,
                                                    std::optional<Ticket>& ticket) {
  // Read now, because a queued ticket has been moved away by the time the log line needs the
  // count.
  const std::int64_t rows = ticket && ticket->batch ? ticket->batch->num_rows() : 0;
  // A call may be sealed between taking it and queueing on it: then the next call takes the batch.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Sender sender;
    {
      // Held while a call is opened, so two senders of one topic do not open one each, and let go
      // before `send`, so a slow send does not block other topics.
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

    const SendOutcome outcome = co_await sender->call().send(messages, ticket);
    if (outcome == SendOutcome::Queued) {
      spdlog::debug("FlightRPC: topic={} rows={} sent", topic, rows);
      // The limit is read afresh for each batch, since failed calls shrink it and confirmed ones
      // raise it. With a limit of 4, the fourth batch seals the call and the fifth goes on a new
      // one.
      std::size_t limit = kBatchesPerCall;
      {
        std::lock_guard lock(lanes_mutex_);
        limit = lanes_[topic].batches_per_call;
      }
      if (sender->call().batches_carried() >= limit) sender->call().seal();
      co_return plat::Status{};
    }
    {
      auto guard = co_await sessions_mutex_.lock();
      // Another batch may have replaced the call already; that new call stays.
      auto it = sessions_.find(topic);
      if (it != sessions_.end() && it->second == sender) sessions_.erase(it);
    }
    // An ended call stops the attempts; the other outcomes try again with a fresh call, up to
    // three rounds in all.
    if (outcome == SendOutcome::Ended) break;
  }
  co_return plat::fail(session_closed(topic));
}

// Waits until the topic has room for `bytes` more. Being woken is no promise of room, since
// `release` wakes all waiters and the first may take it, so each one loops and checks again.
asio::awaitable<void> FlightWriter::reserve(const std::string& topic, std::size_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    bool reserved = false;
    // The references stay valid because this coroutine's frame is suspended until the handler
    // runs.
    auto initiation = [this, &topic, bytes, executor, &reserved](auto handler) {
      plat::PostedHandler<> waiter(std::move(handler), executor);
      std::lock_guard lock(lanes_mutex_);
      Lane& lane = lanes_[topic];
      // An idle topic admits a batch of whatever size; otherwise one larger than the limit would
      // wait for ever. With other batches outstanding the sum may reach the limit but not pass it:
      // at a limit of 100 and 60 held, 40 enters and 41 waits.
      if (lane.unconfirmed == 0 || lane.unconfirmed_bytes + bytes <= kUnconfirmedBytesPerTopic) {
        ++lane.unconfirmed;
        lane.unconfirmed_bytes += bytes;
        // Set before `post`, as the coroutine may resume on another thread at once and read it.
        reserved = true;
        waiter.post();
        return;
      }
      // Queued under the lock that made the check, so a `release` in between cannot be missed.
      lane.room_waiters.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    if (reserved) co_return;
  }
}

// Adapts the batches per call and the retry delay to how the last call went. The caller holds
// `lanes_mutex_`. `carried` is 0 when no call could be opened, which says nothing about size and
// so changes just the delay.
void FlightWriter::note_call_end(Lane& lane, std::size_t carried, bool confirmed) {
  if (confirmed) {
    lane.stalled = false;
    lane.backoff = Clock::duration::zero();
    // The limit doubles after enough confirmed calls in a row. A step that would reach the size
    // that last failed is a probe and has a count of its own; if it is taken, the failed size is
    // forgotten.
    const std::size_t grown = std::min(kBatchesPerCall, lane.batches_per_call * 2);
    const bool probe = lane.failed_size != 0 && grown >= lane.failed_size;
    if (++lane.confirmed_in_row >= (probe ? kConfirmedCallsToRetryFailedSize : kConfirmedCallsToGrow)) {
      lane.batches_per_call = grown;
      lane.confirmed_in_row = 0;
      if (probe) lane.failed_size = 0;
    }
    return;
  }
  lane.confirmed_in_row = 0;
  if (carried > 0) {
    lane.failed_size = carried;
    // Half of what the failed call carried, or of the limit if that is smaller, but at least 1. A
    // limit of 16 and a call that carried 6 gives 3; after that, doubling to 6 counts as a probe.
    lane.batches_per_call = std::max<std::size_t>(1, std::min(lane.batches_per_call, carried) / 2);
  }
  // The delay starts at `retry_first` and doubles up to `retry_max`: with 1 s and 5 s, failures in
  // a row wait 1, 2, 4, 5 and 5 s. A confirmed call sets it back to zero.
  lane.backoff = lane.backoff == Clock::duration::zero()
                     ? Clock::duration(waits_.retry_first)
                     : std::min<Clock::duration>(lane.backoff * 2, waits_.retry_max);
  lane.retry_at = Clock::now() + lane.backoff;
}

// Runs when a call ends, with the tickets it carried. Kept tickets hold on to their reserved room,
// so a topic whose server is away soon makes its senders wait instead of growing without bound. A
// call that carried nothing leaves the lane as it was.
void FlightWriter::settle(const std::string& topic, std::vector<Ticket> tickets, bool confirmed) {
  if (tickets.empty()) return;
  std::optional<asio::any_io_executor> start_on;
  {
    std::lock_guard lock(lanes_mutex_);
    Lane& lane = lanes_[topic];
    // Must come before the warning below, which reports the new delay and limit.
    note_call_end(lane, tickets.size(), confirmed);
    // While closing, a topic whose call made no progress is not tried again: it would only stall again.
    if (!confirmed && redeliver_ && !giving_up_ && !(closing_ && lane.stalled)) {
      spdlog::warn(
          "FlightRPC call for topic {} ended before the server confirmed {} batch(es); sending them again in {} s, "
          "at most {} per call",
          topic, tickets.size(), seconds(lane.backoff), lane.batches_per_call);
      for (auto& t : tickets) lane.backlog.push_back(std::move(t));
      // A loop is started only if none is running, so a topic has one at a time; a running loop
      // finds these tickets in the backlog.
      if (!lane.retrying) start_on = executor_;
      lane.retrying = true;
      tickets.clear();
    }
  }
  if (start_on) start_redelivery(topic, *start_on);
  if (tickets.empty()) return;
  release(topic, std::move(tickets), confirmed);
}

// Ends the tracking of these tickets, delivered or lost: room is returned, waiters are woken and
// notes are told.
void FlightWriter::release(const std::string& topic, std::vector<Ticket> tickets, bool delivered) {
  std::vector<DeliveryNote> notes;
  {
    std::lock_guard lock(lanes_mutex_);
    Lane& lane = lanes_[topic];
    for (auto& t : tickets) {
      // The counts are unsigned; `min` keeps them at zero rather than letting them wrap.
      lane.unconfirmed -= std::min<std::size_t>(lane.unconfirmed, 1);
      lane.unconfirmed_bytes -= std::min(lane.unconfirmed_bytes, t.bytes);
      if (t.note) notes.push_back(std::move(t.note));
    }
    while (!lane.room_waiters.empty()) {
      lane.room_waiters.front().post();
      lane.room_waiters.pop_front();
    }
  }
  // Called after the lock is let go, so a note that calls back into the writer does not deadlock.
  for (auto& note : notes) note(delivered);
}

// If a loop is already retrying, the batch just joins its backlog; raising the delay again would
// punish one outage once for each sender that meets it.
void FlightWriter::keep_for_redelivery(const std::string& topic, Ticket ticket, const std::string& why) {
  std::optional<asio::any_io_executor> start_on;
  {
    std::lock_guard lock(lanes_mutex_);
    Lane& lane = lanes_[topic];
    lane.backlog.push_back(std::move(ticket));
    if (!lane.retrying) {
      note_call_end(lane, 0, false);
      start_on = executor_;
    }
    lane.retrying = true;
  }
  if (start_on) {
    spdlog::warn("FlightRPC delivery for topic {} failed: {}; keeping its batches and trying again", topic, why);
    start_redelivery(topic, *start_on);
  }
}

// The mark lasts until a call of the topic is confirmed.
void FlightWriter::note_stall(const std::string& topic) {
  std::lock_guard lock(lanes_mutex_);
  lanes_[topic].stalled = true;
}

// Used while closing. A stalled lane with an empty backlog is passed over: its tickets are still
// with a call and come back through `settle`.
void FlightWriter::give_up_stalled_topics() {
  std::vector<std::pair<std::string, std::vector<Ticket>>> kept;
  {
    std::lock_guard lock(lanes_mutex_);
    for (auto& [topic, lane] : lanes_) {
      if (!lane.stalled || lane.backlog.empty()) continue;
      // Moved out first, because `release` takes the same mutex.
      kept.emplace_back(topic, std::move(lane.backlog));
      lane.backlog.clear();
    }
  }
  for (auto& [topic, tickets] : kept) {
    spdlog::warn("FlightRPC: giving up {} batch(es) of topic {}: the server stopped taking them", tickets.size(),
                 topic);
    release(topic, std::move(tickets), false);
  }
}

void FlightWriter::on_stall() {
  if (redeliver_) return;  // the stalled call's batches are sent again; other calls go on
  // Set before the calls are cancelled, so new batches are refused instead of opening further
  // calls to the same server.
  stalled_ = true;
  std::vector<std::shared_ptr<ExchangeCall>> calls;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto& weak : live_calls_) {
      if (auto call = weak.lock()) calls.push_back(std::move(call));
    }
  }
  if (!calls.empty()) spdlog::warn("FlightRPC: the server stopped taking data; cancelling every call");
  // Cancelled outside the lock, because a call that ends leads to `settle`, which takes it.
  for (const auto& call : calls) call->cancel();
}

// The new call is not put into `sessions_`, so `deliver` cannot queue new batches on it.
asio::awaitable<plat::Result<FlightWriter::Sender>> FlightWriter::open_redelivery_call(const std::string& topic,
                                                                                       plat::arrow::SchemaPtr schema) {
  auto guard = co_await sessions_mutex_.lock();
  // A call still open for the topic ends now: the kept batches go on a call of their own, whose
  // outcome is theirs alone.
  sessions_.erase(topic);
  co_return co_await open_session(topic, std::move(schema));
}

// The shared pointer keeps the writer alive until the loop ends.
void FlightWriter::start_redelivery(const std::string& topic, const asio::any_io_executor& executor) {
  asio::co_spawn(executor, [self = shared_from_this(), topic]() { return self->redeliver(topic); }, asio::detached);
}

// Works off a topic's backlog one call at a time: wait out the delay, take a chunk, send it, and
// wait for the call to end. If that call fails, `settle` puts its tickets back in the backlog
// before a later round picks them up; `retrying` stays true meanwhile, so new batches queue behind
// the old ones.
asio::awaitable<void> FlightWriter::redeliver(std::string topic) {
  for (;;) {
    Clock::time_point retry_at;
    {
      std::lock_guard lock(lanes_mutex_);
      retry_at = lanes_[topic].retry_at;
    }
    if (const auto now = Clock::now(); retry_at > now) co_await sleep_for(retry_at - now);

    // The oldest kept batches, as many as a call of the topic may carry now.
    std::vector<Ticket> chunk;
    {
      std::lock_guard lock(lanes_mutex_);
      Lane& lane = lanes_[topic];
      // The flag is cleared under the lock that found the backlog empty, so the next batch to fail
      // starts a new loop.
      if (lane.backlog.empty() || giving_up_ || (closing_ && lane.stalled)) {
        lane.retrying = false;
        co_return;  // what is left is given up by `close`
      }
      // Returned tickets are appended at the end, so the backlog can be out of order. With 7, 5, 6
      // and a limit of 2, this round takes 5 and 6 and leaves 7.
      std::sort(lane.backlog.begin(), lane.backlog.end(),
                [](const Ticket& a, const Ticket& b) { return a.seq < b.seq; });
      const std::size_t n = std::min(lane.backlog.size(), lane.batches_per_call);
      std::move(lane.backlog.begin(), lane.backlog.begin() + static_cast<std::ptrdiff_t>(n),
                std::back_inserter(chunk));
      lane.backlog.erase(lane.backlog.begin(), lane.backlog.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const auto put_back = [&](std::size_t from) {
      std::lock_guard lock(lanes_mutex_);
      Lane& lane = lanes_[topic];
      for (std::size_t j = from; j < chunk.size(); ++j) lane.backlog.push_back(std::move(chunk[j]));
    };

    auto opened = co_await open_redelivery_call(topic, chunk.front().batch->schema());
    if (!opened) {
      if (opened.error().kind() == plat::ErrorKind::InvalidInput) {
        spdlog::error("FlightRPC: {} batch(es) of topic {} could not be delivered: {}", chunk.size(), topic,
                      opened.error().message());
        // Another try would fail the same way, so these are reported lost and the loop goes on
        // with the rest.
        release(topic, std::move(chunk), false);
        continue;
      }
      Clock::duration wait{};
      {
        std::lock_guard lock(lanes_mutex_);
        // No call was opened, so the delay grows but the chunk size stays; the next round waits at
        // the top of the loop.
        note_call_end(lanes_[topic], 0, false);
        wait = lanes_[topic].backoff;
      }
      put_back(0);
      spdlog::warn("FlightRPC: {} batch(es) of topic {} wait for the server ({}); trying again in {} s", chunk.size(),
                   topic, opened.error().message(), seconds(wait));
      continue;
    }
    // Moved so that this is the sole handle here, and the reset further down really lets go of the
    // sending end.
    Sender sender = std::move(*opened);
    std::size_t i = 0;
    for (; i < chunk.size(); ++i) {
      auto message = flight::batch_messages(chunk[i].batch, kMaxMessageBytes);
      if (!message) {
        // A batch that cannot be encoded is reported lost by itself; its neighbours still go out.
        std::vector<Ticket> bad;
        bad.push_back(std::move(chunk[i]));
        release(topic, std::move(bad), false);
        continue;
      }
      std::optional<Ticket> ticket(std::move(chunk[i]));
      if (co_await sender->call().send(message->parts, ticket) != SendOutcome::Queued) {
        // The call did not take it, so it returns to its place and `put_back(i)` includes it. When
        // all were queued, `i` equals the chunk's size and nothing is put back.
        chunk[i] = std::move(*ticket);
        break;
      }
    }
    put_back(i);  // what the call did not take waits for the next one
    // Ending the request stream; the server's end of the call tells the outcome. (The call's
    // supervisor is the one waiter its `finished` hand-off has.)
    const std::shared_ptr<ExchangeCall> call = sender->call_ptr();
    sender.reset();
    while (!call->over()) co_await sleep_for(kSupervisionTick);
  }
}

// Counts batches from their reservation to their release, whether queued on a call or kept in a
// backlog.
std::size_t FlightWriter::unconfirmed_total() const {
  std::lock_guard lock(lanes_mutex_);
  std::size_t n = 0;
  for (const auto& [topic, lane] : lanes_) n += lane.unconfirmed;
  return n;
}

// Ends the open calls and waits for outstanding batches, first patiently and then by giving them
// up. The flags are cleared on both ways out, so they do not affect batches sent later.
asio::awaitable<void> FlightWriter::close() {
  std::map<std::string, Sender> sessions;
  {
    auto guard = co_await sessions_mutex_.lock();
    sessions.swap(sessions_);
  }
  // Done outside `sessions_mutex_`, on the swapped-out map.
  sessions.clear();  // releases each call's sending end: its request stream ends, and the server confirms it
  {
    std::lock_guard lock(lanes_mutex_);
    closing_ = true;
  }

  // Waits as long as delivery moves: batches confirmed, or calls making progress of their own. A
  // topic whose call stalled is given up at once (its call was cancelled within the stall window).
  auto moved = Clock::now();
  // The limit runs from the last progress, not from the start: with 10 s allowed, a call that
  // moves at 8 s extends the wait to 18 s.
  for (std::size_t left = unconfirmed_total(); left > 0;) {
    give_up_stalled_topics();
    const auto now = Clock::now();
    moved = std::max(moved, latest_call_progress());
    if (now - moved >= waits_.close) break;
    co_await sleep_for(std::chrono::milliseconds(10));
    const std::size_t now_left = unconfirmed_total();
    if (now_left < left) moved = Clock::now();
    left = now_left;
  }
  if (unconfirmed_total() == 0) {
    std::lock_guard lock(lanes_mutex_);
    closing_ = false;
    co_return;
  }
  spdlog::warn("Timed out waiting for server to close FlightRPC streams");

  // What is still unconfirmed is given up: kept batches are told lost, open calls cancelled (their
  // batches are then told lost as they end).
  std::vector<std::pair<std::string, std::vector<Ticket>>> kept;
  std::vector<std::shared_ptr<ExchangeCall>> calls;
  {
    std::lock_guard lock(lanes_mutex_);
    // From now on `settle` releases failed tickets instead of keeping them, and a redelivery loop
    // stops when it next looks at its backlog.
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
  // Cancelled calls report their tickets as they end; this bounds the wait for that to a second,
  // so `close` returns even if one does not.
  const auto settled_by = Clock::now() + std::chrono::seconds(1);
  while (unconfirmed_total() > 0 && Clock::now() < settled_by) co_await sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(lanes_mutex_);
  giving_up_ = false;
  closing_ = false;
}

// With no running call this is the clock's epoch, which `close` ignores by taking the later of it
// and its own mark.
Clock::time_point FlightWriter::latest_call_progress() const {
  std::lock_guard lock(lanes_mutex_);
  Clock::time_point latest{};
  for (const auto& weak : live_calls_) {
    if (auto call = weak.lock(); call && !call->over()) latest = std::max(latest, call->last_moved());
  }
  return latest;
}

}  // namespace tw
