#include "quarrix/src/indexer/operation_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace quarrix {
namespace {

// Receivers are woken only while they wait and the sender only once a full queue is down to half:
// through small channels every batch still arrives exactly once, and the receivers end once the
// sender is gone and the queue is drained.
TEST(OperationChannel, EveryBatchArrivesOnceThroughSmallChannels) {
  for (std::size_t capacity : {1U, 2U, 5U}) {
    auto [sender, receiver] = OperationChannel::create(capacity);
    constexpr Opstamp kBatches = 5000;
    std::vector<std::vector<Opstamp>> seen(3);
    std::vector<std::thread> receivers;
    for (std::size_t r = 0; r < seen.size(); ++r) {
      receivers.emplace_back([&seen, r, rx = receiver] {
        while (auto batch = rx.recv()) {
          for (const AddOperation& op : *batch) seen[r].push_back(op.opstamp);
        }
      });
    }
    std::thread producer([tx = std::move(sender)]() mutable {
      for (Opstamp i = 0; i < kBatches; ++i) {
        OperationBatch batch;
        batch.push_back(AddOperation{i, {}});
        ASSERT_TRUE(tx.send(std::move(batch)));
      }
    });
    producer.join();
    for (auto& t : receivers) t.join();
    std::vector<Opstamp> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kBatches) << "capacity " << capacity;
    for (Opstamp i = 0; i < kBatches; ++i) ASSERT_EQ(all[i], i);
  }
}

}  // namespace
}  // namespace quarrix
