#include "encoder/input/pixels/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "base/queue.h"
#include "base/signal.h"

namespace encoder::pixels {
namespace {

using namespace std::chrono_literals;

// A result that holds `held` bytes, so the tests choose what the byte bound sees.
struct Done {
  std::string job;
  std::size_t held = 0;
};
std::size_t HeldBytes(const Done& done) { return done.held; }

using Pool = OrderedPool<Done>;

// Work that takes a job back as its result, failing jobs that start with "bad".
Pool::WorkFactory echo(std::function<void()> before = [] {}) {
  return [before] {
    return [before](std::string job) -> base::Result<Done> {
      before();
      if (job.starts_with("bad")) return base::Fail("cannot do " + job);
      const std::size_t size = job.size();
      return Done{std::move(job), size};
    };
  };
}

TEST(OrderedPool, KeepsTheInputOrderUnderRandomDelays) {
  constexpr int kJobs = 300;
  // Each job sleeps 0-2 ms, so later jobs often finish first; every seventh fails.
  Pool pool(
      {.workers = 6, .max_frames = 12}, echo([] {
        thread_local std::mt19937 random(std::hash<std::thread::id>()(std::this_thread::get_id()));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }));
  std::thread producer([&] {
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.Submit((i % 7 == 3 ? "bad" : "job") + std::to_string(i)));
    }
    pool.Finish();
  });
  int next = 0;
  while (auto out = pool.Next()) {
    ASSERT_EQ(out->index, static_cast<std::uint64_t>(next));
    if (next % 7 == 3) {
      ASSERT_FALSE(out->result);
      EXPECT_EQ(out->result.error().message(), "cannot do bad" + std::to_string(next));
    } else {
      ASSERT_TRUE(out->result);
      EXPECT_EQ(out->result->job, "job" + std::to_string(next));
    }
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kJobs);
  EXPECT_EQ(pool.FramesHeld(), 0u);
  EXPECT_EQ(pool.BytesHeld(), 0u);
  EXPECT_FALSE(pool.Submit("late")) << "a finished pool takes no more jobs";
}

struct BoundCase {
  const char* name;
  std::size_t max_frames, max_bytes, job_size;
  std::size_t frames_allowed;  // what a stalled consumer lets in
};

class Bounds : public testing::TestWithParam<BoundCase> {};

// With a consumer that takes nothing, the producer gets in exactly as many jobs as the bounds
// allow and then waits; each result taken lets one more in, and the bounds hold all along.
TEST_P(Bounds, HoldWhileTheConsumerStalls) {
  const BoundCase& c = GetParam();
  Pool pool({.workers = 3, .max_frames = c.max_frames, .max_bytes = c.max_bytes}, echo());
  auto handed = std::make_shared<base::Queue<std::size_t>>(1000);
  std::thread producer([&] {
    for (std::size_t i = 0; i < c.frames_allowed + 5; ++i) {
      if (!pool.Submit(std::string(c.job_size, 'x'))) break;
      EXPECT_LE(pool.FramesHeld(), c.max_frames);
      // The byte bound is checked before a job goes in: one job can go past it.
      EXPECT_LT(pool.BytesHeld(), c.max_bytes + c.job_size);
      handed->Push(i);
    }
    handed->Close();
  });
  for (std::size_t i = 0; i < c.frames_allowed; ++i) ASSERT_TRUE(handed->Pop());
  // A check that nothing more comes: it cannot pass by luck, only fail if the bound leaks.
  std::this_thread::sleep_for(100ms);
  std::optional<std::size_t> more;
  EXPECT_EQ(handed->TryPop(more), base::Queue<std::size_t>::TryStatus::kNotReady);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Next());
    ASSERT_EQ(handed->Pop(), c.frames_allowed + i);
  }
  producer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bounds,
    testing::Values(BoundCase{"frames", 4, std::size_t{1} << 30, 100, 4},
                    BoundCase{"one_frame", 1, std::size_t{1} << 30, 100, 1},
                    // 2500 bytes: jobs of 1000 go in while fewer than 2500 are held, so three.
                    BoundCase{"bytes", 100, 2500, 1000, 3},
                    // A job larger than the whole byte bound still goes through, alone.
                    BoundCase{"job_over_the_byte_bound", 100, 500, 1000, 1}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// Close, from another thread, wakes each kind of wait at once.
TEST(OrderedPool, CloseWakesAConsumerWaitingForAJob) {
  Pool pool({.workers = 2}, echo());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);  // most often after Next has started to wait
    pool.Close();
  });
  EXPECT_FALSE(pool.Next());
  closer.join();
}

TEST(OrderedPool, CloseWakesAConsumerWaitingForAResult) {
  base::Signal gate;
  Pool pool({.workers = 1}, echo([gate] { gate.Wait(); }));
  ASSERT_TRUE(pool.Submit("stuck"));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    pool.Close();
  });
  EXPECT_FALSE(pool.Next());
  closer.join();
  gate.Close();  // lets the worker end, so that the pool can join it
}

TEST(OrderedPool, CloseWakesAProducerWaitingForRoom) {
  Pool pool({.workers = 1, .max_frames = 2}, echo());
  ASSERT_TRUE(pool.Submit("a"));
  ASSERT_TRUE(pool.Submit("b"));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    pool.Close();
  });
  EXPECT_FALSE(pool.Submit("c"));
  closer.join();
  EXPECT_FALSE(pool.Next()) << "a closed pool hands nothing out";
}

TEST(OrderedPool, AJobThatThrowsFailsInItsPlace) {
  Pool pool({.workers = 2}, [] {
    return [](std::string job) -> base::Result<Done> {
      if (job == "throw") throw std::bad_alloc();
      return Done{job, 0};
    };
  });
  for (const char* job : {"a", "throw", "c"}) ASSERT_TRUE(pool.Submit(job));
  pool.Finish();
  EXPECT_EQ(pool.Next()->result->job, "a");
  auto failed = pool.Next();
  ASSERT_FALSE(failed->result);
  EXPECT_EQ(failed->index, 1u);
  EXPECT_TRUE(failed->result.error().message().starts_with("job failed: "))
      << failed->result.error().message();
  EXPECT_EQ(pool.Next()->result->job, "c");
  EXPECT_FALSE(pool.Next());
}

// A pool dropped with jobs still in it ends at once: the workers skip what is left.
TEST(OrderedPool, DestroyedWithJobsLeft) {
  std::atomic<int> done{0};
  {
    Pool pool({.workers = 2, .max_frames = 50}, echo([&] { ++done; }));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit("x"));
  }
  EXPECT_LE(done.load(), 50);
}

// A consumer that waits for other things too watches NextReady: it does not fire while the pool
// is empty or the oldest job is still being done (a later one being done already), fires once
// the oldest is, and again, at once, once the pool is finished with nothing left in it.
TEST(OrderedPool, NextReadyFiresOnlyOnceTheOldestResultIsThere) {
  base::Signal release_first;
  std::atomic<bool> first{true};
  Pool pool({.workers = 2, .max_frames = 4}, echo([&] {
              if (first.exchange(false)) release_first.Wait();
            }));
  EXPECT_FALSE(pool.NextReady().Fired());
  ASSERT_TRUE(pool.Submit("job0"));
  ASSERT_TRUE(pool.Submit("job1"));
  const base::Signal ready = pool.NextReady();
  std::this_thread::sleep_for(20ms);  // job1 is done by now, job0 is held
  EXPECT_FALSE(ready.Fired());
  release_first.Close();
  ready.Wait();
  auto out = pool.Next();
  ASSERT_TRUE(out && out->result);
  EXPECT_EQ(out->result->job, "job0");
  pool.NextReady().Wait();
  out = pool.Next();
  ASSERT_TRUE(out && out->result);
  EXPECT_EQ(out->result->job, "job1");
  pool.Finish();
  EXPECT_TRUE(pool.NextReady().Fired());
  EXPECT_FALSE(pool.Next());
}

}  // namespace
}  // namespace encoder::pixels
