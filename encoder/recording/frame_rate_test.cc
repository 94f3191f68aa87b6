#include "encoder/recording/frame_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/timer.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

TEST(FrameDeadlineTest, CountsEveryFrameFromTheStart) {
  const base::Clock::time_point start{1h};
  EXPECT_EQ(frameDeadline(start, 0, 30), start);
  EXPECT_EQ(frameDeadline(start, 3, 30), start + 100ms);
  // At 29.97 frames per second a frame lasts 33366700.03... ns, which no clock tick holds.
  // Counted from the start, the deadline after 100 s and after a day of frames is still within a
  // nanosecond of the exact one; adding up whole ticks would be 86 us off after the day.
  const auto off = [&](std::int64_t index, std::chrono::nanoseconds exact) {
    const auto error = frameDeadline(start, index, 29.97) - start - exact;
    return std::abs(static_cast<double>(error.count()));
  };
  EXPECT_LE(off(2997, 100s), 1);
  EXPECT_LE(off(2997LL * 864, 86400s), 1);
}

TEST(FrameDeadlineTest, AbsurdOffsetsAreHeldInsteadOfOverflowing) {
  const base::Clock::time_point start{1h};
  const auto far = frameDeadline(start, 1, 1e-320);
  EXPECT_GT(far, start + 24h * 365 * 30);
  EXPECT_EQ(frameDeadline(start, 1000, 1e-12), far);
}

TEST(FramePacerTest, WithoutARateNothingWaits) {
  FramePacer pacer(std::nullopt);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pacer.WaitForNext(ctx));
  cancel();
  EXPECT_EQ(pacer.frames(), 1000);
  EXPECT_EQ(pacer.late_frames(), 0);
}

// At 20 frames/s a frame counts as late only past 50 ms, which a loaded machine's scheduler does
// not reach, where 10 ms (100 frames/s) it did.
TEST(FramePacerTest, NoFrameGoesEarly) {
  FramePacer pacer(20.0);
  const base::Context ctx = base::Context::Background();
  std::vector<base::Clock::time_point> at;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pacer.WaitForNext(ctx));
    at.push_back(base::Clock::now());
  }
  for (int i = 1; i < 10; ++i) EXPECT_GE(at[i] - at[0], i * 50ms) << "frame " << i;
  EXPECT_EQ(pacer.late_frames(), 0);
}

TEST(FramePacerTest, LateFramesGoAtOnceAndTheScheduleDoesNotSlip) {
  FramePacer pacer(5.0);  // one frame every 200 ms
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(pacer.WaitForNext(ctx));
  const auto start = base::Clock::now();
  // The producer stalls for 700 ms: frames 1 to 3 (due at 200, 400 and 600 ms) are late.
  base::After(700ms).Wait();
  std::vector<base::Clock::duration> at;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(pacer.WaitForNext(ctx));
    at.push_back(base::Clock::now() - start);
  }
  // The late ones went together at once (a schedule that slipped would space them 200 ms apart);
  // frame 4 kept its place at 800 ms instead of coming 200 ms after frame 3.
  EXPECT_LT(at[2] - at[0], 100ms);
  EXPECT_GE(at[3], 800ms);
  EXPECT_LT(at[3], std::max<base::Clock::duration>(at[2] + 100ms, 900ms));
  // Frames 1 and 2 were more than one interval late; frame 3 was 100 ms late at most.
  EXPECT_GE(pacer.late_frames(), 2);
  EXPECT_GE(pacer.max_lateness(), 500ms);
  EXPECT_EQ(pacer.frames(), 5);
}

TEST(FramePacerTest, TheContextEndsTheWait) {
  FramePacer pacer(0.01);  // 100 s to the next frame
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  ASSERT_TRUE(pacer.WaitForNext(ctx));
  EXPECT_FALSE(pacer.WaitForNext(ctx));
  EXPECT_EQ(pacer.frames(), 1);
  EXPECT_FALSE(pacer.WaitForNext(ctx));  // already done: no wait at all
  cancel();
}

}  // namespace
}  // namespace encoder
