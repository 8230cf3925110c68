/*
 * Runs one bidirectional gRPC call that carries batches of serialised messages. `send` queues
 * messages and their ticket, `pump` writes them one at a time, and each finished write pumps
 * again. Once the sender is released and the queue is empty, the request stream is ended; a failed
 * write or the end of the answers closes the call early. OnDone then reports all the tickets
 * together. `mutex_` guards the queue and the flags, while the progress clocks are read without
 * it.
 */
#include "tidewright/src/ingestion/flight/exchange_call.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <grpcpp/impl/rpc_method.h>

#include "tidewright/src/ingestion/flight/flight_service.grpc.pb.h"  // the protobuf serialisation of the answers

namespace {
constexpr char kDoExchangeMethod[] = "/arrow.flight.protocol.FlightService/DoExchange";
}  // namespace

namespace tw::flight {

ExchangeCall::ExchangeCall(std::shared_ptr<grpc::Channel> channel, std::string topic, std::size_t capacity,
                           bool log_end)
    : channel_(std::move(channel)),
      topic_(std::move(topic)),
      capacity_(capacity == 0 ? 1 : capacity),
      log_end_(log_end) {}

std::shared_ptr<ExchangeCall> ExchangeCall::start(const std::shared_ptr<grpc::Channel>& channel, std::string topic,
                                                  std::size_t capacity, const std::string& authorization,
                                                  FlightData first, bool log_end) {
  std::shared_ptr<ExchangeCall> call(new ExchangeCall(channel, std::move(topic), capacity, log_end));
  // gRPC keeps only a raw pointer to the call, so the call owns itself until OnDone lets go, even
  // if the caller drops its pointer earlier.
  call->self_ = call;
  if (!authorization.empty()) call->context_.AddMetadata("authorization", authorization);
  call->pending_.push_back(serialized(first));

  // The service's DoExchange method, with requests that are written as they were serialised.
  const grpc::internal::RpcMethod method(kDoExchangeMethod, grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  grpc::internal::ClientCallbackReaderWriterFactory<grpc::ByteBuffer, FlightData>::Create(
      channel.get(), method, &call->context_, call.get());
  // Writes and the end of the request stream are started from outside gRPC's reactions, so the
  // call must not finish before they are settled: the hold is released once no write can follow.
  call->AddHold();
  // Starts the clocks at the present, so that an idle time measured from them begins with the
  // call.
  call->note_progress();
  call->last_queued_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  // gRPC holds back reads and writes started before StartCall until the call starts, so the first
  // message can be set going here.
  call->StartRead(&call->answer_);
  call->pump();
  call->StartCall();
  return call;
}

// Has to be set before the call is done: OnDone takes the handler once, and without one it reports
// every ticket as not delivered.
void ExchangeCall::on_end(CallEndHandler handler) {
  std::lock_guard lock(mutex_);
  on_end_ = std::move(handler);
}

// Messages and ticket are taken only when the outcome is Queued. On Ended or Sealed both are left
// with the caller, who can still send them elsewhere.
asio::awaitable<SendOutcome> ExchangeCall::send(std::vector<grpc::ByteBuffer>& messages,
                                                 std::optional<BatchTicket>& ticket) {
  const auto executor = co_await asio::this_coro::executor;
  // The queue takes them when they fit, or when it is empty (a batch of more parts than the queue
  // holds still goes).
  const auto room = [this, n = messages.size()] { return pending_.empty() || pending_.size() + n <= capacity_; };
  for (;;) {
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return SendOutcome::Ended;
      if (sender_released_) co_return SendOutcome::Sealed;
      if (room()) {
        // Swapping hands the buffers over without copying them. The ticket follows under the same
        // lock, so OnDone cannot collect the tickets between the two steps.
        for (auto& message : messages) pending_.emplace_back().Swap(&message);
        messages.clear();
        if (ticket) {
          carried_.push_back(std::move(*ticket));
          ticket.reset();
          last_queued_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        queued = true;
      }
    }
    if (queued) {
      pump();
      co_return SendOutcome::Queued;
    }
    // Full: wait until a write takes a message out (or the call closes), then try again.
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [this, executor, &room](auto handler) {
      plat::PostedHandler<> waiter(std::move(handler), executor);
      std::lock_guard lock(mutex_);
      // The lock was free since the check above, so a write may have made room or the call may
      // have closed meanwhile. Without this second look the waiter could miss its wake-up and stay
      // suspended.
      if (closed_ || sender_released_ || room()) {
        waiter.post();
        return;
      }
      waiting_senders_.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }
}

bool ExchangeCall::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ || sender_released_;
}

bool ExchangeCall::over() const {
  std::lock_guard lock(mutex_);
  return over_;
}

std::size_t ExchangeCall::batches_carried() const {
  std::lock_guard lock(mutex_);
  return carried_.size();
}

bool ExchangeCall::waiting_on_server() const {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  // After the end of the requests this stays true until OnDone, as only the server's status is
  // awaited then.
  return writing_ || !pending_.empty() || requests_ended_;
}

std::chrono::steady_clock::time_point ExchangeCall::last_progress() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_progress_.load()));
}

std::chrono::steady_clock::time_point ExchangeCall::last_queued() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_queued_.load()));
}

std::chrono::steady_clock::time_point ExchangeCall::last_write_done() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_write_done_.load()));
}

std::chrono::steady_clock::time_point ExchangeCall::last_moved() const {
  const auto taken = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_taken_.load()));
  return std::max(last_progress(), taken);
}

void ExchangeCall::note_bytes_taken() {
  last_taken_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void ExchangeCall::note_progress() {
  last_progress_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void ExchangeCall::note_write_done() {
  last_write_done_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void ExchangeCall::release_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_released_ = true;
    // Senders waiting for room learn that the call takes no more.
    while (!waiting_senders_.empty()) {
      waiting_senders_.front().post();
      waiting_senders_.pop_front();
    }
  }
  // Messages already queued still go out. If none is left, no write will finish and pump again, so
  // the end of the requests has to be started from here.
  pump();
}

// True once everything queued was written and only `end_requests` is missing for the request
// stream to end.
bool ExchangeCall::end_held() const {
  std::lock_guard lock(mutex_);
  return hold_end_ && !end_released_ && sender_released_ && !closed_ && !writing_ && pending_.empty();
}

void ExchangeCall::end_requests() {
  {
    std::lock_guard lock(mutex_);
    // Called before `release_sender`, this only records the permission, since `pump` needs both
    // flags to end the stream.
    end_released_ = true;
  }
  pump();
}

// Call with `mutex_` held. Unsent messages are dropped, but `in_flight_` is left alone because
// gRPC may still be reading it, and the tickets stay for OnDone to report. Woken senders find
// `closed_` set and return Ended.
void ExchangeCall::close_locked() {
  closed_ = true;
  pending_.clear();
  while (!waiting_senders_.empty()) {
    waiting_senders_.front().post();
    waiting_senders_.pop_front();
  }
}

// Chooses the next step under the lock and carries it out after unlocking, as the reactions take
// the same mutex. `writing_` keeps to the one outstanding write gRPC allows, and `hold_released_`
// makes sure the hold is removed just once.
void ExchangeCall::pump() {
  enum class Next { Nothing, Write, EndRequests, ReleaseHold } next = Next::Nothing;
  {
    std::lock_guard lock(mutex_);
    if (hold_released_ || writing_) return;
    if (closed_) {
      hold_released_ = true;
      next = Next::ReleaseHold;
    } else if (!pending_.empty()) {
      // gRPC needs the message until OnWriteDone, so it moves from the queue into a member that
      // stays put.
      in_flight_.Swap(&pending_.front());
      pending_.pop_front();
      writing_ = true;
      if (!waiting_senders_.empty()) {
        // One sender is woken for each message taken out; if its batch still does not fit, it
        // queues up again at the back.
        waiting_senders_.front().post();
        waiting_senders_.pop_front();
      }
      next = Next::Write;
    } else if (sender_released_ && (!hold_end_ || end_released_)) {
      hold_released_ = true;
      requests_ended_ = true;
      next = Next::EndRequests;
    }
  }
  switch (next) {
    case Next::Nothing:
      break;
    case Next::Write:
      StartWrite(&in_flight_);
      break;
    case Next::EndRequests:
      note_progress();
      // The end must be started while the hold is in place, or OnDone could come first. After
      // RemoveHold the call may be freed, so nothing here touches it any more.
      StartWritesDone();
      RemoveHold();
      break;
    case Next::ReleaseHold:
      RemoveHold();
      break;
  }
}

void ExchangeCall::OnReadInitialMetadataDone(bool ok) {
  note_progress();
  std::lock_guard lock(mutex_);
  // OnDone uses this to tell a call that failed after the server's headers from one that was
  // refused without them.
  headers_received_ = ok;
}

void ExchangeCall::OnReadDone(bool ok) {
  note_progress();
  if (ok) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !answered_;
      answered_ = true;
    }
    if (first) started_->set(CallStart{CallStart::Kind::Answered, grpc::Status::OK});
    // The content of an answer is not used; reading goes on to learn when the server ends the
    // stream.
    answer_.Clear();
    StartRead(&answer_);
    return;
  }
  // The response stream is over, and with it the call: nothing more is sent.
  {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  // Lets `pump` release the hold, without which OnDone would never run. If a write is still out,
  // OnWriteDone pumps again and does it.
  pump();
}

void ExchangeCall::OnWriteDone(bool ok) {
  note_progress();
  if (ok) note_write_done();
  {
    std::lock_guard lock(mutex_);
    // Has to be cleared before `pump`, which returns at once while a write is marked as running.
    writing_ = false;
    in_flight_.Clear();
    if (!ok) {
      write_failed_ = true;
      close_locked();
    }
  }
  pump();
}

void ExchangeCall::OnWritesDoneDone(bool ok) {
  note_progress();
  if (ok) note_write_done();
  std::lock_guard lock(mutex_);
  end_written_ = ok;
}

void ExchangeCall::OnDone(const grpc::Status& status) {
  bool headers = false;
  bool confirmed = false;
  std::vector<BatchTicket> tickets;
  CallEndHandler on_end;
  {
    std::lock_guard lock(mutex_);
    close_locked();
    done_ = true;
    headers = headers_received_;
    // Only an OK end after our whole request stream, its end included, went out says the server read
    // it all.
    confirmed = status.ok() && requests_ended_ && end_written_ && !write_failed_;
    // Tickets and handler are taken out under the lock and used after it, so the handler may call
    // methods that lock `mutex_`.
    tickets.swap(carried_);
    on_end.swap(on_end_);
  }
  CallStart start;
  start.status = status;
  if (status.ok())
    start.kind = CallStart::Kind::Ended;
  else
    start.kind = headers ? CallStart::Kind::Failed : CallStart::Kind::Refused;
  started_->set(std::move(start));  // ignored when the call was answered
  if (log_end_) logger_->debug("FlightRPC response stream closed for topic {}", topic_);
  if (on_end) {
    on_end(std::move(tickets), confirmed);
  } else {
    for (auto& t : tickets) {
      if (t.note) t.note(false);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Set only after the tickets were reported, and before `finished_`, so whoever waits for the
    // finish finds `over()` true and the outcome already handed on.
    over_ = true;
  }
  finished_->set(CallFinished{});
  // Moving the pointer to a local puts off the release to the end of the function, after the last
  // use of a member.
  auto self = std::move(self_);  // the call may be freed when this returns
}

}  // namespace tw::flight
