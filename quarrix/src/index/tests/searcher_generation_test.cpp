/*
 * Checks that the inventory counts a generation only while someone outside holds it, and that a
 * held generation may outlive the inventory.
 */
#include "quarrix/src/index/searcher_generation.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quarrix {
namespace {

TEST(SearcherGenerationInventory, CountsHeldGenerationsAndLetsThemOutliveIt) {
  std::shared_ptr<const SearcherGeneration> survivor;
  std::weak_ptr<const SearcherGeneration> released;
  {
    SearcherGenerationInventory inventory;
    survivor = inventory.track(SearcherGeneration(1, {}));
    auto second = inventory.track(SearcherGeneration(2, {}));
    released = second;
    EXPECT_EQ(inventory.num_live(), 2u);
    ASSERT_EQ(inventory.list().size(), 2u);
    // The lists taken above were temporaries, so this was the last owner and the count drops from
    // 2 to 1.
    second.reset();
    EXPECT_EQ(inventory.num_live(), 1u);
    ASSERT_EQ(inventory.list().size(), 1u);
    EXPECT_EQ(inventory.list()[0]->generation_id(), 1u);
  }
  EXPECT_TRUE(released.expired());
  // The inventory is gone; releasing the last generation must not reach for its state.
  EXPECT_EQ(survivor->generation_id(), 1u);
  survivor.reset();
}

}  // namespace
}  // namespace quarrix
