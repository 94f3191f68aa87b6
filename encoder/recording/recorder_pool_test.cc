/*
 * Checks how the pool deals out recorders by browser index: evenly across browsers, skipping a
 * lost one, and returning empty rather than waiting once no browser is left.
 */
#include "encoder/recording/recorder_pool.h"

#include <gtest/gtest.h>

#include <map>

namespace encoder {
namespace {

TEST(RecorderPool, SpreadsTheRecordersOverTheBrowsers) {
  RecorderPool pool(3, 6);
  base::Signal stop;
  std::map<std::size_t, int> taken;
  // Six acquires without a release take the whole pool, so the counts hold whichever browser comes
  // first.
  for (int i = 0; i < 6; ++i) ++taken[*pool.Acquire(base::Context::Background(), stop)];
  EXPECT_EQ(taken, (std::map<std::size_t, int>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST(RecorderPool, ALostBrowsersRecordersAreHandedOutNoMore) {
  RecorderPool pool(2, 4);
  base::Signal stop;
  EXPECT_TRUE(pool.MarkLost(0));
  EXPECT_FALSE(pool.MarkLost(0));  // said once
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), 1u);
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), 1u);
  // Both of browser 1's recorders are out, so the closed signal is what keeps the next Acquire
  // from waiting.
  stop.Close();
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), std::nullopt);  // none free
}

TEST(RecorderPool, OnceEveryBrowserIsLostNobodyWaits) {
  RecorderPool pool(2, 2);
  base::Signal stop;
  const auto a = pool.Acquire(base::Context::Background(), stop);
  const auto b = pool.Acquire(base::Context::Background(), stop);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(pool.MarkLost(0));
  EXPECT_FALSE(pool.NoneLeft().Fired());
  EXPECT_TRUE(pool.MarkLost(1));
  EXPECT_TRUE(pool.NoneLeft().Fired());
  // `stop` is still open, so the empty result below comes from the lost browsers, despite this
  // returned recorder.
  pool.Release(*a);
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), std::nullopt);
}

}  // namespace
}  // namespace encoder
