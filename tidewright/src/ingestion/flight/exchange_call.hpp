#pragma once
// One DoExchange call: a bounded queue of outgoing FlightData, serialised before they are queued, that gRPC drains as fast as the
// server's flow control allows, and a reader that takes in and discards the server's answers.
//
// Delivery: the server ends a call once it has read the whole request stream, so a call that ends
// with status OK after our end of the request stream went out confirms every message it carried.
// Each batch message may carry a ticket; when the call is over the tickets go to the call's end
// handler, told whether the call confirmed them.
//
// Runs on gRPC's callback threads; coroutines talk to it through `send` (which waits while the
// queue is full) and through the `started` and `finished` hand-offs.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <spdlog/spdlog.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/async/handoff.hpp"
#include "platform/async/posted_handler.hpp"
#include "tidewright/src/ingestion/flight/flight_messages.hpp"

namespace tw::flight {

// How the server took the opening of a call.
struct CallStart {
  enum class Kind {
    Answered,  // a first message came back
    Ended,     // the server ended the call with OK before answering
    Refused,   // the call was rejected before it started (no response headers, only a status)
    Failed,    // the call started and then ended with an error status before any message
  };
  Kind kind = Kind::Answered;
  grpc::Status status;
};

struct CallFinished {};

// A batch on its way: what is needed to tell its sender the outcome, or to send it again.
struct BatchTicket {
  std::uint64_t seq = 0;      // acceptance order within the writer
  plat::arrow::RecordBatchPtr batch;
  std::size_t bytes = 0;      // the size of its message, counted against the topic's bound
  std::function<void(bool delivered)> note;
};

// Called once when the call is over, with the tickets of every batch queued on it and whether the
// server confirmed them.
using CallEndHandler = std::function<void(std::vector<BatchTicket> tickets, bool confirmed)>;

// What became of a message given to `send`.
enum class SendOutcome {
  Queued,  // in the call's queue
  Sealed,  // the call takes no more messages; it will end normally (use a new call)
  Ended,   // the call is over or failed; nothing more goes through it
};

class ExchangeCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, FlightData> {
 public:
  // Starts a DoExchange call on `channel` whose first message is `first`. `authorization` is the
  // header value, or empty for none. `topic` only names the call in debug lines; `log_end` says
  // whether the end of its response stream is logged.
  static std::shared_ptr<ExchangeCall> start(const std::shared_ptr<grpc::Channel>& channel, std::string topic,
                                             std::size_t capacity, const std::string& authorization, FlightData first,
                                             bool log_end);

  ExchangeCall(const ExchangeCall&) = delete;
  ExchangeCall& operator=(const ExchangeCall&) = delete;

  // Set once the server's first answer, or the end of the call, has come.
  const std::shared_ptr<plat::Handoff<CallStart>>& started() const { return started_; }
  // Set when gRPC is done with the call: both directions are over.
  const std::shared_ptr<plat::Handoff<CallFinished>>& finished() const { return finished_; }

  // Called once when the call is over (set before the first ticket is queued).
  void on_end(CallEndHandler handler);

  // Queues `messages` (serialised FlightData, see flight_messages.hpp: the parts of one batch, which
  // go down this call together or not at all) with their `ticket`, waiting while the queue has no
  // room for them. Both are moved from only when the outcome is `Queued`.
  asio::awaitable<SendOutcome> send(std::vector<grpc::ByteBuffer>& messages, std::optional<BatchTicket>& ticket);
  // Whether the call no longer takes messages (sealed, ended, or a write failed).
  bool closed() const;
  // Whether gRPC is done with the call and its end handler has run.
  bool over() const;
  // Batches queued on the call so far.
  std::size_t batches_carried() const;

  // Takes no more messages: once the queued ones are written the request stream ends, and the
  // server's normal end of the call confirms them.
  void seal() { release_sender(); }

  // From now on the request stream does not end by itself once the call is sealed and its messages
  // are written: `end_requests` ends it. Waiting a moment there lets a server that ends the call
  // part-way, before it has read the request stream, do so before our end, so that its end is not
  // taken for a confirmation.
  void hold_end() {
    std::lock_guard lock(mutex_);
    hold_end_ = true;
  }
  // Sealed, every message written, and the end of the request stream held back.
  bool end_held() const;
  void end_requests();
  // Whether the call waits on the server: messages to write, or the end of a finished request stream.
  bool waiting_on_server() const;
  // When the call last moved: its start, a write or read completing, the end of its request stream.
  std::chrono::steady_clock::time_point last_progress() const;
  // When a write of it (or the end of its request stream) last completed: its bytes were then in
  // the socket, on their way.
  std::chrono::steady_clock::time_point last_write_done() const;
  // The server has taken bytes the call wrote (see link_progress.hpp).
  void note_bytes_taken();
  // When the call last made progress of its own: `last_progress`, or its bytes taken.
  std::chrono::steady_clock::time_point last_moved() const;
  // When the last batch was queued on the call (its start when none was).
  std::chrono::steady_clock::time_point last_queued() const;

  // The call is made with one sending end (see CallSender). When it is released the request
  // stream ends once the queued messages have gone out.
  void release_sender();

  // Ends the call at once, whatever is queued.
  void cancel() { context_.TryCancel(); }

  // gRPC reactions.
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  ExchangeCall(std::shared_ptr<grpc::Channel> channel, std::string topic, std::size_t capacity, bool log_end);

  // Starts the next write, the end of the request stream or the release of the hold, as the
  // state calls for.
  void pump();
  // Called with `mutex_` held: no more messages are taken; waiting senders are woken.
  void close_locked();
  void note_progress();
  void note_write_done();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  const std::string topic_;
  const std::size_t capacity_;
  const bool log_end_;
  std::shared_ptr<ExchangeCall> self_;  // keeps the call alive until gRPC is done with it
  // The logger of the moment the call was made. A call that the server never ends finishes on a
  // gRPC thread whenever the connection breaks, possibly while the process is exiting and the
  // logger registry is gone; holding the logger keeps that last line safe.
  std::shared_ptr<spdlog::logger> logger_ = spdlog::default_logger();

  std::shared_ptr<plat::Handoff<CallStart>> started_ = plat::Handoff<CallStart>::create();
  std::shared_ptr<plat::Handoff<CallFinished>> finished_ = plat::Handoff<CallFinished>::create();

  mutable std::mutex mutex_;
  std::deque<grpc::ByteBuffer> pending_;
  std::deque<plat::PostedHandler<>> waiting_senders_;
  bool sender_released_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool hold_released_ = false;
  bool headers_received_ = false;
  bool answered_ = false;
  bool requests_ended_ = false;  // our end of the request stream was handed to gRPC
  bool end_written_ = false;     // and went out, before the call was over
  bool hold_end_ = false;
  bool end_released_ = false;
  bool write_failed_ = false;
  bool done_ = false;
  bool over_ = false;  // the end handler has run
  std::vector<BatchTicket> carried_;
  CallEndHandler on_end_;
  std::atomic<std::chrono::steady_clock::rep> last_progress_{0};
  std::atomic<std::chrono::steady_clock::rep> last_write_done_{0};
  std::atomic<std::chrono::steady_clock::rep> last_taken_{0};
  std::atomic<std::chrono::steady_clock::rep> last_queued_{0};
  grpc::ByteBuffer in_flight_;  // the message gRPC is writing; touched only while `writing_`
  FlightData answer_;     // the reader's buffer, touched only by gRPC's read reactions
};

// The sending end of a call's request queue, shared by whoever may still queue messages; the
// call's request stream ends when the last holder lets go.
class CallSender {
 public:
  explicit CallSender(std::shared_ptr<ExchangeCall> call) : call_(std::move(call)) {}
  ~CallSender() { call_->release_sender(); }
  CallSender(const CallSender&) = delete;
  CallSender& operator=(const CallSender&) = delete;

  ExchangeCall& call() const { return *call_; }
  const std::shared_ptr<ExchangeCall>& call_ptr() const { return call_; }

 private:
  std::shared_ptr<ExchangeCall> call_;
};

}  // namespace tw::flight
