/*
 * Tests flush order, the timeout report and IsFlushing, using a local registry everywhere but in
 * the last test. The Overrun fixture parks the middle action on a signal, which lets a test
 * observe a worker in mid-run and then release it.
 */
#include "base/vantle/vantle.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "gtest/gtest.h"

namespace base::vantle {
namespace {

using namespace std::chrono_literals;

TEST(Initialized, NeverInThisProgram) { EXPECT_FALSE(Initialized()); }

TEST(FlushWithTimeout, RunsActionsLastRegisteredFirst) {
  FlushRegistry registry;
  std::vector<int> order;  // written by the worker, read after it has finished
  for (int i = 0; i < 3; ++i) registry.OnFlush([&order, i] { order.push_back(i); });
  // The worker's writes to `order` come before its closing of the done signal, which Select reads
  // with acquire order, so no lock is needed here.
  ASSERT_TRUE(registry.FlushWithTimeout(10s));
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
  // Each call runs them all again.
  ASSERT_TRUE(registry.FlushWithTimeout(10s));
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0, 2, 1, 0}));
}

TEST(FlushWithTimeout, EmptyRegistryFinishesAtOnce) {
  FlushRegistry registry;
  EXPECT_TRUE(registry.FlushWithTimeout(10s));
  EXPECT_FALSE(registry.IsFlushing());
}

// Three actions: 0 and 2 return at once, 1 blocks until released.
class Overrun : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.OnFlush([] {});
    // Captures copies that share the signals' state, so an action still running after the fixture
    // is gone does not touch dead members.
    registry_.OnFlush([started = started_, release = release_] {
      started.Close();
      release.Wait();
    });
    registry_.OnFlush([] {});
  }
  // Frees the worker even when an ASSERT has ended the test early; a second Close does nothing.
  void TearDown() override { release_.Close(); }

  FlushRegistry registry_;
  Signal started_;
  Signal release_;
};

TEST_F(Overrun, ReportsTheActionsAndLeavesTheRestRunning) {
  // Action 2 finishes and 1 blocks, so last_finished stays 2: the report lists 2 as done, 1 as
  // running, and never mentions 0.
  const Status status = registry_.FlushWithTimeout(50ms);
  ASSERT_FALSE(status);
  const std::string& text = status.error().message();
  const std::string head =
      "vantle.FlushWithTimeout: timed out, executing flush handlers exceeded 50ms (1 flushers "
      "remaining), profile:\nflusher 2 took ";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\nflusher 1 is taking [0-9.]+(ms|s), source:\n")))
      << text;
  EXPECT_EQ(text.find("flusher 0"), std::string::npos) << text;
  // Each source is the stack of the registering task (the fixture, run by the test runner).
  std::size_t sources = 0;
  for (std::size_t at = 0; (at = text.find("testing::Test::Run()", at)) != std::string::npos;
       ++at) {
    ++sources;
  }
  EXPECT_EQ(sources, 2u) << text;

  // The abandoned worker still holds the flushing lock.
  EXPECT_TRUE(registry_.IsFlushing());
  release_.Close();
}

TEST_F(Overrun, IsFlushingWhileAnActionRuns) {
  EXPECT_FALSE(registry_.IsFlushing());
  std::thread flusher([this] { EXPECT_TRUE(registry_.FlushWithTimeout(1h)); });
  // The action closes this signal itself, so the flushing lock is certainly held when IsFlushing
  // is asked.
  started_.Wait();
  EXPECT_TRUE(registry_.IsFlushing());
  release_.Close();
  flusher.join();
  EXPECT_FALSE(registry_.IsFlushing());
}

TEST(ProcessFlushRegistry, FreeFunctionsUseIt) {
  bool ran = false;
  OnFlush([&ran] { ran = true; });
  EXPECT_TRUE(FlushWithTimeout(10s));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(IsFlushing());
}

}  // namespace
}  // namespace base::vantle
