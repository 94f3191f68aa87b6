/*
 * Drives the watcher with real signals that the process sends to itself, and records what it does
 * in an Outcome. Each watcher test makes its own pipe and watcher, and the handler then writes to
 * the newest pipe. Waits are bounded at 10 seconds, so a watcher that never reacts fails a test
 * instead of hanging it.
 */
#include "encoder/command/shutdown_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/select.h"
#include "base/timer.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

// What the watcher did. force_exit records its signal and then parks the watcher for good (it
// must not return), so that it takes no signal meant for a later test's watcher.
struct Outcome {
  base::Signal input_ended;
  base::Signal forced;
  std::atomic<int> forced_by{0};
  std::function<void()> EndInput() {
    return [this] { input_ended.Close(); };
  }
  std::function<void(int)> ForceExit() {
    return [this](int signo) {
      // Stored before `forced` fires, so a test woken by it reads the right number.
      forced_by = signo;
      forced.Close();
      base::Signal().Wait();
    };
  }
};

// Select gives the index of the case that was ready: 0 is the signal, 1 the timer.
bool FiresWithin(const base::Signal& signal, std::chrono::milliseconds limit) {
  return base::Select(base::Fired(signal), base::Fired(base::After(limit))) == 0;
}

TEST(ShutdownSignalsTest, FirstSignalEndsTheInputAndASecondForcesTheExit) {
  static Outcome& outcome = *new Outcome;  // the parked watcher keeps using it: never destroyed
  // A grace of 60 seconds outlasts the test's waits, so only the second signal can force the exit.
  auto started = watchShutdownSignals(outcome.EndInput(), outcome.ForceExit(), 60s);
  ASSERT_TRUE(started) << started.error().message();
  auto watch = *started;
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(FiresWithin(watch->requested, 10s));
  EXPECT_TRUE(outcome.input_ended.Fired());  // before `requested`
  EXPECT_EQ(watch->Received(), SIGTERM);
  EXPECT_FALSE(outcome.forced.Fired());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(FiresWithin(outcome.forced, 10s));
  EXPECT_EQ(outcome.forced_by.load(), SIGINT);
}

TEST(ShutdownSignalsTest, GracePeriodWithoutTheEndForcesTheExitWithTheFirstSignal) {
  static Outcome& outcome = *new Outcome;
  auto started = watchShutdownSignals(outcome.EndInput(), outcome.ForceExit(), 300ms);
  ASSERT_TRUE(started) << started.error().message();
  auto watch = *started;
  // Taken before the signal is sent, so the measured time covers the whole grace period.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(FiresWithin(outcome.forced, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(outcome.forced_by.load(), SIGINT);
  EXPECT_EQ(watch->Received(), SIGINT);
  EXPECT_TRUE(outcome.input_ended.Fired());
}

TEST(ShutdownSignalsTest, ExitStatusAfterASignal) {
  EXPECT_EQ(exitStatusAfter(0), 0);
  EXPECT_EQ(exitStatusAfter(SIGINT), 0);
  EXPECT_EQ(exitStatusAfter(SIGTERM), 143);
}

}  // namespace
}  // namespace encoder
