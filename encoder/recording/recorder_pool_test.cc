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

// While a browser is dialled again its recorders wait: none is handed out on the old connection,
// none is dropped, and all come back on the new one.
TEST(RecorderPool, ABrowserDialledAgainHoldsItsRecordersBackAndGivesThemAllBack) {
  RecorderPool pool(2, 4);
  base::Signal stop;
  const auto first = pool.Acquire(base::Context::Background(), stop);
  ASSERT_EQ(first, 0u);
  EXPECT_TRUE(pool.BeginRedial(0, 0));
  // Two segments found it gone at once; the one that lost the race, or one holding a stale
  // generation, leaves the dial to the first.
  EXPECT_FALSE(pool.BeginRedial(0, 0));
  pool.Release(*first);  // held back
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), 1u);
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), 1u);
  stop.Close();
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), std::nullopt);  // browser 0 is down
  EXPECT_FALSE(pool.EndRedial(0, true));
  EXPECT_EQ(pool.Generation(0), 1u);
  EXPECT_FALSE(pool.BeginRedial(0, 0));  // a failure on the old connection: already dialled
  const base::Signal go_on;
  EXPECT_EQ(pool.Acquire(base::Context::Background(), go_on), 0u);
  EXPECT_EQ(pool.Acquire(base::Context::Background(), go_on), 0u);
}

TEST(RecorderPool, AFailedDialLosesTheBrowserAndTheLastOneEndsTheWait) {
  RecorderPool pool(1, 2);
  base::Signal stop;
  const auto a = pool.Acquire(base::Context::Background(), stop);
  ASSERT_TRUE(a);
  ASSERT_TRUE(pool.BeginRedial(0, 0));
  pool.Release(*a);
  EXPECT_FALSE(pool.NoneLeft().Fired());
  EXPECT_TRUE(pool.EndRedial(0, false));  // said once
  EXPECT_FALSE(pool.EndRedial(0, false));
  EXPECT_TRUE(pool.Lost(0));
  EXPECT_TRUE(pool.NoneLeft().Fired());
  EXPECT_EQ(pool.Acquire(base::Context::Background(), stop), std::nullopt);
}

}  // namespace
}  // namespace encoder
