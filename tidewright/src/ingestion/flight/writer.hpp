#pragma once
// The sink that streams record batches to the server over Arrow Flight: DoExchange calls per topic
// on one shared TLS connection. A topic's first batch opens its call with the table's schema and the
// topic's bearer token; later batches follow on the same call through a bounded queue.
//
// Delivery is confirmed per call: the server ends a call with OK once it has read the request
// stream, so a call is kept for a bounded time and number of batches, then its request stream is
// ended and the server's end confirms its batches. Every accepted batch's outcome is told through
// its delivery note. With redelivery on, the batches of a call that failed are kept and sent again,
// oldest first, until they are confirmed or `close` gives up on them: one call at a time, after a
// back-off that grows while calls keep failing. A failed call halves how many batches the topic's
// next calls carry (down to one); confirmed calls let it grow back, so that against a server that
// fails every call part-way each confirmed call still moves the backlog on, and what is sent twice
// is bounded by what was in flight when a call failed. The batches awaiting confirmation are bounded
// per topic: beyond the bound, `send_batch` waits.
//
// A call is stalled only when it makes no progress of its own: none of its writes or reads completes
// and none of the bytes it wrote are taken by the server (link_progress.hpp). A batch goes out in
// messages of a bounded size, so that on a slow link a write still completes within the stall window;
// other calls' traffic and the connection's keepalives never count for a call.

#include <grpcpp/channel.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async_mutex.hpp"
#include "platform/async/handoff.hpp"
#include "platform/async/posted_handler.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"
#include "tidewright/src/ingestion/flight/exchange_call.hpp"
#include "tidewright/src/ingestion/flight/link_progress.hpp"

namespace tw {

// How long the writer waits for the server, and how long a call lives. Only tests change them.
struct FlightWaits {
  // TCP, TLS and HTTP/2 set-up of the connection.
  std::chrono::milliseconds connect{10'000};
  // The server's first answer on a new call (the `sessions` lock is held meanwhile).
  std::chrono::milliseconds first_answer{15'000};
  // `close`: the server confirming every batch; the wait ends once neither confirmations nor any
  // call's own progress have come for this long.
  std::chrono::milliseconds close{30'000};
  // How long a call takes batches before its request stream is ended for confirmation, and how long
  // it may go without a new batch before that (the confirmation of a trickle need not wait).
  std::chrono::milliseconds call_life{1'000};
  std::chrono::milliseconds call_idle{100};
  // How long a sealed call, its batches written, must be quiet before its request stream ends. A
  // server that stops reading part-way and ends the call with OK within this time ends it before our
  // end, which tells that it did not read everything; one that takes longer cannot be told apart
  // from a server that read the whole call.
  std::chrono::milliseconds quiet_before_end{1'500};
  // A call that waits on the server and has made no progress of its own for this long is cancelled.
  std::chrono::milliseconds stall{15'000};
  // Back-off between attempts to deliver kept batches again: first and longest wait.
  std::chrono::milliseconds retry_first{1'000};
  std::chrono::milliseconds retry_max{30'000};
};

class FlightWriter final : public BatchSender, public std::enable_shared_from_this<FlightWriter> {
 public:
  // At most this many batches go down one call before it is ended for confirmation.
  static constexpr std::size_t kBatchesPerCall = 128;
  // Confirmed calls in a row after which a topic's calls may carry twice as many batches again, and
  // after which they may again carry as many as a call that failed (a server that fails every call
  // after a number of batches is then tried with that number seldom).
  static constexpr int kConfirmedCallsToGrow = 2;
  static constexpr int kConfirmedCallsToRetryFailedSize = 8;
  // Bytes of a topic's batches awaiting confirmation before `send_batch` waits (one batch always fits).
  static constexpr std::size_t kUnconfirmedBytesPerTopic = 64u << 20;
  // A batch goes out in messages of at most this many bytes (a single larger row in one of its own):
  // a link that takes a few kilobytes a second completes one within the stall window.
  static constexpr std::size_t kMaxMessageBytes = 64u << 10;

  // Connects nothing; cannot fail. Hold it through `std::make_shared`: redelivery needs that.
  FlightWriter(std::string flight_url, std::string auth_token, std::optional<std::string> ca_cert_path,
               std::optional<std::string> catalog_name, FlightWaits waits = {});
  ~FlightWriter() override;

  // The per-topic ingestion tokens (credentials.json's `topic_tokens`). Set before the writer is
  // shared.
  void set_topic_tokens(std::map<std::string, std::string> topic_tokens) { topic_tokens_ = std::move(topic_tokens); }

  asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) override;
  asio::awaitable<plat::Status> send_batch_tracked(std::string topic, plat::arrow::RecordBatchPtr batch,
                                                   DeliveryNote delivered) override;
  void set_redelivery(bool on) override {
    redeliver_ = on;
    if (on) stalled_ = false;
  }
  bool stalled() const override { return stalled_; }
  // Ends every open call and waits until the server has confirmed every accepted batch, as long as
  // confirmations come or calls make progress of their own; after `FlightWaits::close` without
  // either, what is still unconfirmed is cancelled and told lost. The batches of a topic whose call
  // stalls meanwhile are told lost at once, so a server that stopped taking a table holds `close` up
  // for the stall window at most. The writer stays usable.
  asio::awaitable<void> close() override;
  // Proves that the server takes a DoExchange call for the topic's table with the topic's token.
  asio::awaitable<plat::Status> preflight(std::string topic) override;

  // Connections made so far (one unless connecting failed).
  int connections_made() const { return connections_made_; }

 private:
  using Sender = std::shared_ptr<flight::CallSender>;
  using Ticket = flight::BatchTicket;

  // A topic's batches between acceptance and their outcome.
  struct Lane {
    std::size_t unconfirmed = 0;
    std::size_t unconfirmed_bytes = 0;
    std::vector<Ticket> backlog;  // kept for redelivery, in acceptance order
    bool retrying = false;        // a redelivery task runs for the topic
    std::deque<plat::PostedHandler<>> room_waiters;
    std::size_t batches_per_call = kBatchesPerCall;  // halved by a failed call, grown by confirmed ones
    std::size_t failed_size = 0;  // batches of the last call that failed; 0: none since the last probe
    int confirmed_in_row = 0;
    std::chrono::steady_clock::duration backoff{};  // zero while calls succeed
    std::chrono::steady_clock::time_point retry_at{};  // no redelivery call starts before this
    bool stalled = false;  // a call of the topic stalled, and none was confirmed since
  };

  // The shared channel, connecting first when there is none yet.
  asio::awaitable<plat::Result<std::shared_ptr<grpc::Channel>>> connect_flight();
  // Opens the topic's call with `schema`; called with `sessions_mutex_` held.
  asio::awaitable<plat::Result<Sender>> open_session(const std::string& topic, plat::arrow::SchemaPtr schema);
  // The `authorization` value for the topic ("" for none), or "Invalid auth header".
  plat::Result<std::string> authorization_for(const std::string& topic) const;
  // Waits for the server's first answer on `call`, at most `waits_.first_answer`.
  asio::awaitable<flight::CallStart> first_answer(flight::ExchangeCall& call);

  // Puts one encoded batch (its messages) on the topic's current call, opening one when needed. The
  // messages and the ticket are moved from only on success.
  asio::awaitable<plat::Status> deliver(const std::string& topic, const plat::arrow::SchemaPtr& schema,
                                        std::vector<grpc::ByteBuffer>& messages, std::optional<Ticket>& ticket);
  // Waits until the topic has room for `bytes` more, then counts them.
  asio::awaitable<void> reserve(const std::string& topic, std::size_t bytes);
  // A call is over: its tickets are confirmed, kept for redelivery or told lost.
  void settle(const std::string& topic, std::vector<Ticket> tickets, bool confirmed);
  // A call of the topic ended, confirmed or not, having carried `carried` batches (0: it never
  // opened); adjusts the batches per call and the back-off. Called with `lanes_mutex_` held.
  void note_call_end(Lane& lane, std::size_t carried, bool confirmed);
  // A call of the topic made no progress and is being cancelled.
  void note_stall(const std::string& topic);
  // A call that made no progress was cancelled: without redelivery every call is given up at once.
  void on_stall();
  // While closing: the batches kept for topics whose call stalled are told lost.
  void give_up_stalled_topics();
  // The latest progress of its own of any call not over yet.
  std::chrono::steady_clock::time_point latest_call_progress() const;
  // Opens a call for redelivery alone (a current call of the topic is ended first).
  asio::awaitable<plat::Result<Sender>> open_redelivery_call(const std::string& topic, plat::arrow::SchemaPtr schema);
  // The tickets' outcome is final: they leave the topic's count and their notes are told.
  void release(const std::string& topic, std::vector<Ticket> tickets, bool delivered);
  // Keeps `ticket` for redelivery, starting the topic's redelivery task when none runs.
  void keep_for_redelivery(const std::string& topic, Ticket ticket, const std::string& why);
  // Runs `redeliver` for the topic on `executor` (read from `executor_` under the lock).
  void start_redelivery(const std::string& topic, const asio::any_io_executor& executor);
  // Sends the topic's kept batches again until none is left.
  asio::awaitable<void> redeliver(std::string topic);
  // Seals the call after its life and cancels it when it stalls; ends when the call is over.
  asio::awaitable<void> supervise(std::shared_ptr<flight::ExchangeCall> call, std::string topic);
  std::size_t unconfirmed_total() const;

  const std::string flight_url_;
  const std::string auth_token_;
  const std::optional<std::string> ca_cert_path_;
  const std::optional<std::string> catalog_name_;
  std::map<std::string, std::string> topic_tokens_;
  const FlightWaits waits_;

  // Lock order: `sessions_mutex_` first, then `channel_mutex_`; `lanes_mutex_` is taken alone.
  plat::AsyncMutex channel_mutex_;
  std::shared_ptr<grpc::Channel> channel_;
  plat::AsyncMutex sessions_mutex_;
  std::map<std::string, Sender> sessions_;

  mutable std::mutex lanes_mutex_;
  std::map<std::string, Lane> lanes_;
  std::vector<std::weak_ptr<flight::ExchangeCall>> live_calls_;
  std::optional<asio::any_io_executor> executor_;  // where redelivery and supervision run: the latest caller's
  std::uint64_t next_seq_ = 0;
  bool giving_up_ = false;  // `close` is telling what it could not deliver as lost
  bool closing_ = false;    // `close` is waiting for confirmations

  // The link to the server, once connected: whether it still moves.
  std::atomic<std::shared_ptr<flight::LinkProgress>> link_;
  std::atomic<bool> redeliver_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> connections_made_{0};
};

}  // namespace tw
