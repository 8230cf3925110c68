/*
 * Checks the mark below which every record is confirmed as delivered. Records are numbered in the
 * order they are buffered, across topics; a flush groups a topic's oldest ones into a batch, and
 * noting a batch's outcome can move the mark, which stops at the first record still buffered, in
 * flight or lost.
 */
#include <gtest/gtest.h>

#include "tidewright/src/ingestion/delivery_ledger.hpp"

using tw::DeliveryLedger;

TEST(DeliveryLedger, DeliveredMarkFollowsConfirmationsInAnyOrder) {
  DeliveryLedger ledger;
  for (int i = 0; i < 3; ++i) ledger.note_buffered("a");  // records 0..2
  for (int i = 0; i < 2; ++i) ledger.note_buffered("b");  // records 3..4
  ledger.note_buffered("a");                               // record 5
  EXPECT_EQ(ledger.delivered_below(), 0u);

  const auto a1 = ledger.note_flushed("a", 3);  // 0..2
  const auto b1 = ledger.note_flushed("b", 2);  // 3..4
  EXPECT_EQ(ledger.in_flight(), 2u);
  ledger.note_delivered(b1, true);  // confirmed before the older batch of another topic
  EXPECT_EQ(ledger.delivered_below(), 0u);
  ledger.note_delivered(a1, true);
  EXPECT_EQ(ledger.delivered_below(), 5u);  // record 5 is still buffered
  const auto a2 = ledger.note_flushed("a", 1);
  EXPECT_EQ(ledger.delivered_below(), 5u);
  ledger.note_delivered(a2, true);
  EXPECT_EQ(ledger.delivered_below(), 6u);
  EXPECT_EQ(ledger.in_flight(), 0u);
  EXPECT_EQ(ledger.lost(), 0u);
  ledger.note_delivered(a2, false);  // a second word on a batch changes nothing
  EXPECT_EQ(ledger.lost(), 0u);
}

TEST(DeliveryLedger, ALostBatchHoldsTheMarkForGood) {
  DeliveryLedger ledger;
  for (int i = 0; i < 4; ++i) ledger.note_buffered("a");
  const auto first = ledger.note_flushed("a", 2);
  // Records 0..1 are in the first batch, 2..3 in this one.
  const auto second = ledger.note_flushed("a", 2);
  ledger.note_delivered(second, true);
  ledger.note_delivered(first, false);
  EXPECT_EQ(ledger.delivered_below(), 0u);
  EXPECT_EQ(ledger.lost(), 1u);
  ledger.note_buffered("a");
  ledger.note_delivered(ledger.note_flushed("a", 1), true);
  // Record 4 was delivered, but records 0 and 1 went with the lost batch, so the mark cannot leave
  // 0.
  EXPECT_EQ(ledger.delivered_below(), 0u);
}
