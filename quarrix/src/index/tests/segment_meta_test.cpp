// Segment records and the inventory of live ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "quarrix/src/index/segment_meta.hpp"

namespace quarrix {
namespace {

// The number sits in the last byte, where listed() reads it back.
SegmentId id_of(std::uint8_t n) {
  SegmentId::Bytes b{};
  b[15] = n;
  return SegmentId(b);
}

// Sorted, so the tests do not depend on the order in which the inventory lists its records.
std::vector<std::uint8_t> listed(const SegmentMetaInventory& inventory) {
  std::vector<std::uint8_t> out;
  for (const auto& m : inventory.list()) out.push_back(m.id().bytes()[15]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SegmentMetaInventory, ListsExactlyTheRecordsStillReferenced) {
  SegmentMetaInventory inventory;
  auto a = inventory.track({id_of(1), 10, std::nullopt});
  // An optional lets the test release this record early with reset().
  std::optional<SegmentMeta> b = inventory.track({id_of(2), 20, std::nullopt});
  // A copy refers to the same record, so id 1 is still listed once.
  const SegmentMeta a_copy = a;
  EXPECT_EQ(listed(inventory), (std::vector<std::uint8_t>{1, 2}));
  b.reset();
  EXPECT_EQ(listed(inventory), (std::vector<std::uint8_t>{1}));

  // A changed segment is a new record in the same inventory; the old one stays while referenced.
  const SegmentMeta a2 = a.with_delete_meta(4, 9);
  // 10 documents less 4 deleted leaves 6.
  EXPECT_EQ(a2.num_docs(), 6u);
  EXPECT_EQ(a2.delete_opstamp(), 9u);
  EXPECT_EQ(a.delete_opstamp(), std::nullopt);
  EXPECT_EQ(inventory.list().size(), 2u);
  EXPECT_EQ(a.with_max_doc(30).max_doc(), 30u);
  EXPECT_EQ(inventory.list().size(), 2u);  // the temporary is gone again
}

TEST(SegmentMetaInventory, ReleasedRecordsDoNotAccumulate) {
  SegmentMetaInventory inventory;
  const auto kept = inventory.track({id_of(0), 1, std::nullopt});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads track and release 20,000 records in all, with a listing at every 100th round to
    // mix reading with changes. Each record dies at the end of its round, so only `kept` may
    // remain.
    threads.emplace_back([&inventory] {
      for (int i = 0; i < 5000; ++i) {
        auto m = inventory.track({id_of(9), 1, std::nullopt});
        if (i % 100 == 0) (void)inventory.list();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(listed(inventory), (std::vector<std::uint8_t>{0}));
}

TEST(SegmentId, TextForms) {
  SegmentId::Bytes b{};
  // Multiplying by 17 repeats the hex digit: 1 gives 0x11 and 15 gives 0xff, so a misplaced byte
  // shows in the text.
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
  const SegmentId id(b);
  EXPECT_EQ(id.uuid_string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(id.short_uuid_string(), "00112233");
  EXPECT_EQ(id.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  // Parsing takes hyphens and capital letters, while the text forms above are lower case.
  EXPECT_EQ(SegmentId::parse("00112233-4455-6677-8899-AABBCCDDEEFF").value(), id);
  EXPECT_LT(SegmentId(), id);
}

}  // namespace
}  // namespace quarrix
