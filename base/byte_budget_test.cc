/*
 * Exercises a byte budget first by direct calls, then as a Select case beside a context's Done,
 * where the returned index tells which of the two ended the wait. The other thread may act before
 * or during the wait: the expected index is the same either way. Threads are joined inside each
 * test, so none outlives the budget it uses.
 */
#include "base/byte_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/select.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ByteBudgetTest, RoomUntilTheLimitIsReachedAndAgainOnceReleased) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.HasRoom());
  budget.Add(99);
  EXPECT_TRUE(budget.HasRoom());
  budget.Add(1);
  EXPECT_FALSE(budget.HasRoom());
  budget.Add(1000);  // the producer is never refused
  EXPECT_EQ(budget.InTransit(), 1100u);
  // 1100 - 1001 leaves 99, one below the limit, so there is room again.
  budget.Release(1001);
  EXPECT_TRUE(budget.HasRoom());
  budget.Release(500);  // more than is in transit: counts down to zero, no wrap-around
  EXPECT_EQ(budget.InTransit(), 0u);
}

TEST(ByteBudgetTest, SelectWaitsForTheReleaseThatMakesRoom) {
  ByteBudget budget(10);
  budget.Add(25);
  std::thread consumer([&] {
    budget.Release(10);  // 15 left: still no room
    std::this_thread::sleep_for(20ms);
    // Leaves 5, under the limit of 10. The earlier release also woke the waiter, so Select has to
    // test the case again after a wake-up.
    budget.Release(10);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(Select(Done(ctx), Within(budget)), 1u);
  EXPECT_EQ(budget.InTransit(), 5u);
  consumer.join();
  cancel();
}

TEST(ByteBudgetTest, CloseEndsEveryWait) {
  ByteBudget budget(10);
  budget.Add(10);
  std::thread closer([&] { budget.Close(); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(Select(Done(ctx), Within(budget)), 1u);
  EXPECT_TRUE(budget.HasRoom());
  closer.join();
  cancel();
}

TEST(ByteBudgetTest, AWaitIsEndedByItsContext) {
  ByteBudget budget(1);
  budget.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(Select(Within(budget), Done(ctx)), 1u);
  canceller.join();
}

}  // namespace
}  // namespace base
