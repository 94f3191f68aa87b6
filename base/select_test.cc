/*
 * Exercises Select over queues, signals and a context: one case is performed, the others keep
 * their state, and a closed queue counts as ready. The single-threaded tests make a case ready
 * beforehand, so Select returns from its first pass. The threaded ones change state from another
 * thread while Select may already be waiting.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, TakesExactlyOneReadyCase) {
  Queue<int> a(2), b(2);
  a.Push(1);
  b.Push(2);
  std::optional<int> from_a, from_b;
  // Either index is legal because both queues hold an element; each branch then checks that the
  // losing queue kept its own.
  const auto index = Select(Take(a, from_a), Take(b, from_b));
  if (index == 0) {
    EXPECT_EQ(from_a, 1);
    EXPECT_EQ(b.Pop(), 2);  // untouched
  } else {
    EXPECT_EQ(from_b, 2);
    EXPECT_EQ(a.Pop(), 1);
  }
}

TEST(SelectTest, PutNotTakenLeavesValueAndQueueAlone) {
  Queue<std::string> full(1);
  full.Push("old");
  Signal fired;
  fired.Close();
  std::string value = "new";
  EXPECT_EQ(Select(Put(full, value), Fired(fired)), 1u);
  EXPECT_EQ(value, "new");
  EXPECT_EQ(full.Pop(), "old");
  bool delivered = false;
  EXPECT_EQ(Select(Put(full, value, &delivered)), 0u);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(full.Pop(), "new");
}

TEST(SelectTest, TakeReportsCloseAsEmptyOptional) {
  Queue<int> q(1);
  q.Close();
  // Starts non-empty so that nullopt proves Select reset it.
  std::optional<int> out = 5;
  EXPECT_EQ(Select(Take(q, out)), 0u);
  EXPECT_EQ(out, std::nullopt);
}

TEST(SelectTest, PutOnClosedQueueIsReadyButNotDelivered) {
  Queue<int> q(1);
  q.Close();
  int v = 3;
  bool delivered = true;
  EXPECT_EQ(Select(Put(q, v, &delivered)), 0u);
  EXPECT_FALSE(delivered);
}

TEST(SelectTest, WakesWhenAnotherTaskMakesACaseReady) {
  struct Case {
    const char* name;
    int expected;
  };
  // `expected` both picks what the thread does and names the index Select must return.
  for (const Case c : {Case{"push", 0}, Case{"signal", 1}, Case{"cancel", 2}}) {
    SCOPED_TRACE(c.name);
    Queue<int> q(1);
    Signal s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      if (c.expected == 0) q.Push(9);
      if (c.expected == 1) s.Close();
      if (c.expected == 2) cancel();
    });
    std::optional<int> out;
    EXPECT_EQ(Select(Take(q, out), Fired(s), Done(ctx)), std::size_t(c.expected));
    other.join();
  }
}

TEST(SelectTest, PutWakesWhenRoomAppears) {
  Queue<int> q(1);
  q.Push(1);
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    q.Pop();
  });
  int v = 2;
  // The timer case bounds the wait: a missed wake-up returns 1 after ten seconds instead of
  // hanging the test.
  EXPECT_EQ(Select(Put(q, v), Fired(After(10s))), 0u);
  consumer.join();
  EXPECT_EQ(q.Pop(), 2);
}

TEST(SelectTest, StressTwoQueuesIntoOneConsumerLosesNothing) {
  constexpr int kEach = 20000;
  Queue<int> a(1), b(1);
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) a.Push(i);
    a.Close();
  });
  std::thread pb([&] {
    for (int i = 0; i < kEach; ++i) b.Push(i);
    b.Close();
  });
  int next_a = 0, next_b = 0;
  bool a_open = true, b_open = true;
  // A closed, drained queue is ready on every call. Left in place, `a` would win as case 0 each
  // time and starve `b`, so a finished queue is swapped for one that nobody fills.
  Queue<int> never(1);
  while (a_open || b_open) {
    std::optional<int> va, vb;
    const auto i = Select(Take(a_open ? a : never, va), Take(b_open ? b : never, vb));
    if (i == 0) {
      if (!va) {
        a_open = false;
        continue;
      }
      EXPECT_EQ(*va, next_a++);
    } else {
      if (!vb) {
        b_open = false;
        continue;
      }
      EXPECT_EQ(*vb, next_b++);
    }
  }
  pa.join();
  pb.join();
  EXPECT_EQ(next_a, kEach);
  EXPECT_EQ(next_b, kEach);
}

}  // namespace
}  // namespace base
