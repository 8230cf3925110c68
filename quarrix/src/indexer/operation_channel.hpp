#pragma once
// The index writer's operation channel: a bounded queue of operation batches with any number of senders
// and receivers. It closes when its last sender is released; receivers then drain what is left.
//
// Only a waiting party is woken, and senders waiting on a full queue only once it is down to half its
// capacity: a woken thread tends to take the processor from the one that woke it, and waking the
// sender for every batch taken would interrupt the indexing workers once per document.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrix/src/index/segment_meta.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix {

struct AddOperation {
  Opstamp opstamp = 0;
  DocumentFields document;
};

// Operations indexed in order, as one message. An empty batch is skipped.
using OperationBatch = std::vector<AddOperation>;

class OperationChannel {
  struct State {
    std::mutex lock;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<OperationBatch> queue;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    std::size_t waiting_senders = 0;
    std::size_t waiting_receivers = 0;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard guard(state_->lock);
      ++state_->senders;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Blocks while the channel is full; false when it has no receiver side any more.
    bool send(OperationBatch batch) {
      if (!state_) return false;
      std::unique_lock guard(state_->lock);
      if (state_->queue.size() >= state_->capacity) {
        ++state_->waiting_senders;
        state_->not_full.wait(guard, [&] { return state_->queue.size() < state_->capacity; });
        --state_->waiting_senders;
      }
      state_->queue.push_back(std::move(batch));
      const bool wake = state_->waiting_receivers > 0;
      guard.unlock();
      if (wake) state_->not_empty.notify_one();
      return true;
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard guard(state_->lock);
        --state_->senders;
      }
      state_->not_empty.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The next batch, or nothing once the channel is closed and empty.
    std::optional<OperationBatch> recv() const {
      std::unique_lock guard(state_->lock);
      if (state_->queue.empty() && state_->senders != 0) {
        ++state_->waiting_receivers;
        state_->not_empty.wait(guard, [&] { return !state_->queue.empty() || state_->senders == 0; });
        --state_->waiting_receivers;
      }
      if (state_->queue.empty()) return std::nullopt;
      OperationBatch batch = std::move(state_->queue.front());
      state_->queue.pop_front();
      const bool wake = state_->waiting_senders > 0 && state_->queue.size() <= state_->capacity / 2;
      guard.unlock();
      if (wake) state_->not_full.notify_all();
      return batch;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    Sender sender(state);
    return {std::move(sender), Receiver(state)};
  }
};

}  // namespace quarrix
