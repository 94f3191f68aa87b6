/*
 * Checks how cancellation and deadlines travel from parent to child, and which error a context
 * ends with. Cancelling takes effect before the cancel function returns, so those tests read the
 * state at once; the deadline tests block until a timer fires.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/select.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_EQ(bg.Err(), std::nullopt);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
}

TEST(ContextTest, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.IsDone());
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrorCode::kCanceled));
  cancel_child();  // harmless
  cancel_parent();
  EXPECT_TRUE(parent.IsDone());
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The child does not exist yet, so this call cannot reach it: WithTimeout itself must copy the
  // parent's error, and the hour is never waited for.
  cancel();
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err()->message(), "context canceled");
}

TEST(ContextTest, DeadlinePassesAndWakesSelect) {
  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(Select(Done(ctx)), 0u);
  // Allows 5 ms less than the timeout.
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrorCode::kDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // Exactly equal, since the parent's 30 ms deadline is copied when it is earlier than the child's
  // hour.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // Either the child's own timer or the parent's cancellation may arrive first; both bring the
  // same error.
  child.Done().Wait();
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
}

TEST(ContextTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  cancel();
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
}

}  // namespace
}  // namespace base
