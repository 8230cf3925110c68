#include "tidewright/src/ingestion/topic_buffers.hpp"

#include <spdlog/spdlog.h>

#include "tidewright/src/tables/record_batch_dispatch.hpp"

namespace tw {

namespace {
// Emptied record lists kept for their capacity (a full list holds a batch's worth of records, enough
// to spare the regrowth of the next). Two, because the two topics a transcript fills (conversations and
// tool calls) can each fill up before the other takes the spare list back.
constexpr std::size_t kSpareLists = 2;
}  // namespace

TopicBuffers::TopicBuffers(SharedSender sender, std::size_t batch_size, std::uint64_t flush_interval_ms)
    : sender_(std::move(sender)),
      batch_size_(batch_size),
      flush_interval_(std::chrono::seconds(flush_interval_ms / 1000) +
                      std::chrono::nanoseconds((flush_interval_ms % 1000) * 1'000'000)),
      last_flush_(std::chrono::steady_clock::now()),
      ledger_(std::make_shared<DeliveryLedger>()) {}

asio::awaitable<plat::Status> TopicBuffers::push(SessionRecord record) {
  if (auto full = append(std::move(record))) co_return co_await flush_topic(std::string(*full));
  co_return plat::Status{};
}

std::optional<std::string_view> TopicBuffers::append(SessionRecord&& record) {
  const std::string_view topic = topic_of(record);
  ledger_->note_buffered(topic);
  auto it = buffers_.find(topic);
  if (it == buffers_.end()) it = buffers_.emplace(std::string(topic), take_spare_list()).first;
  auto& list = it->second;
  list.push_back(std::move(record));
  if (list.size() >= batch_size_) return std::string_view(it->first);
  return std::nullopt;
}

std::vector<SessionRecord> TopicBuffers::take_spare_list() {
  if (spare_lists_.empty()) return {};
  std::vector<SessionRecord> list = std::move(spare_lists_.back());
  spare_lists_.pop_back();
  return list;
}

asio::awaitable<plat::Status> TopicBuffers::flush_topic(std::string topic) {
  auto it = buffers_.find(topic);
  if (it == buffers_.end()) co_return plat::Status{};
  std::vector<SessionRecord> records = std::move(it->second);
  buffers_.erase(it);
  if (records.empty()) co_return plat::Status{};
  const DeliveryLedger::BatchId id = ledger_->note_flushed(topic, records.size());
  auto batch = build_record_batch(topic, records);
  const std::size_t count = records.size();
  // The batch holds copies of the values: the records go, their list is kept for the next ones.
  records.clear();
  if (spare_lists_.size() < kSpareLists) spare_lists_.push_back(std::move(records));
  if (!batch) {
    ledger_->note_delivered(id, false);
    co_return plat::fail(batch.error());
  }
  spdlog::debug("Flushing topic={} records={} batch_rows={}", topic, count, (*batch)->num_rows());
  DeliveryNote note = [ledger = ledger_, id](bool delivered) { ledger->note_delivered(id, delivered); };
  auto sent = co_await sender_->send_batch_tracked(topic, std::move(*batch), std::move(note));
  if (!sent) {
    ledger_->note_delivered(id, false);
    co_return sent;
  }
  records_sent_ += count;
  batches_sent_ += 1;
  co_return plat::Status{};
}

asio::awaitable<plat::Status> TopicBuffers::flush_all() {
  std::vector<std::string> topics;
  topics.reserve(buffers_.size());
  for (const auto& [topic, records] : buffers_) topics.push_back(topic);
  for (auto& topic : topics) {
    auto st = co_await flush_topic(std::move(topic));
    if (!st) co_return st;
  }
  last_flush_ = std::chrono::steady_clock::now();
  co_return plat::Status{};
}

asio::awaitable<plat::Status> TopicBuffers::flush_if_due() {
  if (std::chrono::steady_clock::now() - last_flush_ >= flush_interval_ && !buffers_.empty()) {
    co_return co_await flush_all();
  }
  co_return plat::Status{};
}

asio::awaitable<plat::Status> TopicBuffers::shutdown() {
  auto st = co_await flush_all();
  if (!st) co_return st;
  co_await sender_->close();
  co_return plat::Status{};
}

}  // namespace tw
