#include "quarrix/src/indexer/delete_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarrix {
namespace {

// Reads every operation the cursor can see now.
std::vector<Opstamp> drain(DeleteQueueCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* op = cursor.current()) {
    out.push_back(op->opstamp);
    cursor.advance();
  }
  return out;
}

TEST(DeleteQueueTest, CursorsSeePendingAndLaterOperationsOnce) {
  auto queue = DeleteQueue::create();
  DeleteQueueCursor early = queue->cursor();
  EXPECT_EQ(early.current(), nullptr);
  queue->push({1, nullptr});
  queue->push({2, nullptr});
  // Created while 1 and 2 are pending: it sees them.
  DeleteQueueCursor pending = queue->cursor();
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{1, 2}));
  // 1 and 2 are now in a published block: a cursor made now starts after them.
  DeleteQueueCursor late = queue->cursor();
  queue->push({3, nullptr});
  EXPECT_EQ(drain(pending), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{3}));

  // A copy reads on independently; skip_to stops at the first stamp not below the bound.
  queue->push({5, nullptr});
  queue->push({9, nullptr});
  DeleteQueueCursor copy = late;
  copy.skip_to(9);
  ASSERT_NE(copy.current(), nullptr);
  EXPECT_EQ(copy.current()->opstamp, 9U);
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{5, 9}));
}

TEST(DeleteQueueTest, LongChainsOfBlocksAreReleasedWithoutDeepRecursion) {
  auto queue = DeleteQueue::create();
  {
    DeleteQueueCursor cursor = queue->cursor();
    DeleteQueueCursor first = cursor;
    for (Opstamp i = 0; i < 200'000; ++i) {
      queue->push({i, nullptr});
      cursor.advance();
    }
    EXPECT_EQ(first.current()->opstamp, 0U);
  }
  SUCCEED();
}

}  // namespace
}  // namespace quarrix
