/*
 * Exercises the blocking side of Queue with real threads: order, waiting when full or empty,
 * closing, and the unbuffered hand-over. A Signal closed right after Push shows whether that Push
 * has returned, and a final stress run checks that no element is lost or doubled.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, FifoAndCloseSeenOnlyAfterDrain) {
  Queue<int> q(3);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  // The closed state lasts: a further Pop returns at once instead of waiting.
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(QueueTest, PushWaitsWhileFullAndWakesOnPop) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  Signal pushed;
  std::thread producer([&] {
    q.Push(2);
    pushed.Close();
  });
  std::this_thread::sleep_for(50ms);  // give the producer time to block (not synchronisation)
  // Element 1 fills the capacity of 1, so the second Push cannot have returned yet.
  EXPECT_FALSE(pushed.Fired());
  EXPECT_EQ(q.Pop(), 1);
  pushed.Wait();
  EXPECT_EQ(q.Pop(), 2);
  producer.join();
}

TEST(QueueTest, PopWaitsWhileEmptyAndWakesOnClose) {
  Queue<int> q(2);
  // Starts with a value so that the nullopt checked below must come from Pop.
  std::optional<int> got = 42;
  std::thread consumer([&] { got = q.Pop(); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(QueueTest, UnbufferedPushReturnsOnlyAfterHandOver) {
  Queue<int> q(0);
  Signal pushed;
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(7));
    pushed.Close();
  });
  std::this_thread::sleep_for(50ms);
  // The element is queued, but its ticket is 1 and nothing has been popped, so Push still waits.
  EXPECT_FALSE(pushed.Fired());
  EXPECT_EQ(q.Pop(), 7);
  pushed.Wait();
  producer.join();
  int value = 8;
  EXPECT_EQ(q.TryPush(value), Queue<int>::TryStatus::kNotReady);  // nobody is waiting to take it
}

TEST(QueueTest, StressManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20000;
  Queue<int> q(3);
  std::atomic<int> producers_left = kProducers;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> taken(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Push(p * kPerProducer + i);
      // The decrement is atomic, so exactly one producer sees 0, and it does so after all pushes
      // are done. An earlier Close would make other producers' Push calls drop their values.
      if (--producers_left == 0) q.Close();
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    // Every consumer fills its own vector, which needs no lock because the vectors are read only
    // after the joins.
    threads.emplace_back([&, c] {
      while (auto v = q.Pop()) taken[c].push_back(*v);
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  std::size_t count = 0;
  for (auto& v : taken) {
    count += v.size();
    all.insert(v.begin(), v.end());
    // Each producer's elements reach one consumer in the order they were pushed.
    std::vector<int> last(kProducers, -1);
    // Dividing gives the producer back: 45000 / 20000 is producer 2. Its values must rise within
    // one consumer's list, though gaps are fine.
    for (int x : v) {
      EXPECT_GT(x, last[x / kPerProducer]);
      last[x / kPerProducer] = x;
    }
  }
  // A total of 80000 means nothing was lost, and as many distinct values means nothing came twice.
  EXPECT_EQ(count, std::size_t{kProducers * kPerProducer});
  EXPECT_EQ(all.size(), std::size_t{kProducers * kPerProducer});
}

}  // namespace
}  // namespace base
