#include "base/log/exit_flush.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "gtest/gtest.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;

class RecordingWriter final : public Writer {
 public:
  logsink::WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return {static_cast<std::int64_t>(bytes.size()), std::nullopt};
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// An exit flush over a registry of its own, with short limits; `blocking_` makes its one flush
// action wait until released.
class ExitFlushTest : public ::testing::Test {
 protected:
  ExitFlushTest()
      : exit_flush_({.registry = &registry_,
                     .register_final_actions = [this] { ++final_registrations_; },
                     .out = &out_,
                     .flush_limit = 10s,
                     .wait = 20ms}) {}
  ~ExitFlushTest() override { release_.Close(); }

  void BlockFlushes() {
    registry_.OnFlush([started = started_, release = release_] {
      started.Close();
      release.Wait();
    });
  }

  vantle::FlushRegistry registry_;
  RecordingWriter out_;
  int final_registrations_ = 0;
  Signal started_;
  Signal release_;
  ExitFlush exit_flush_;
};

TEST_F(ExitFlushTest, FirstExitFlushesQuietly) {
  bool flushed = false;
  registry_.OnFlush([&flushed] { flushed = true; });
  exit_flush_.Run();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(final_registrations_, 1);
  EXPECT_TRUE(out_.writes().empty());
}

TEST_F(ExitFlushTest, SecondExitWaitsForTheFinishedFirst) {
  exit_flush_.Run();
  exit_flush_.Run();
  const std::vector<std::string> writes = out_.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].rfind("Waiting 20ms on a previous flush to finish, caller:\n", 0), 0u)
      << writes[0];
  EXPECT_EQ(writes[1],
            "log: the previous flush has finished; waiting another 20ms so that its caller can "
            "report the crash and exit with its own exit status\n");
  EXPECT_EQ(final_registrations_, 1);
}

TEST_F(ExitFlushTest, SecondExitGivesUpOnAStuckFirst) {
  BlockFlushes();
  std::thread first([this] { exit_flush_.Run(); });
  started_.Wait();
  exit_flush_.Run();
  const std::vector<std::string> writes = out_.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].rfind("Waiting 20ms on a previous flush to finish, caller:\n", 0), 0u);
  EXPECT_EQ(writes[1],
            "log: gave up waiting 20ms for the previous flush to finish; information about the "
            "crash may be missing\n");
  release_.Close();
  first.join();
}

TEST_F(ExitFlushTest, OverrunIsReportedAndExitGoesOn) {
  ExitFlush short_limit(
      {.registry = &registry_, .register_final_actions = {}, .out = &out_, .flush_limit = 20ms});
  BlockFlushes();
  short_limit.Run();
  const std::vector<std::string> writes = out_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].rfind("vantle.FlushWithTimeout: timed out, executing flush handlers exceeded "
                            "20ms (0 flushers remaining), profile:\nflusher 0 is taking ",
                            0),
            0u)
      << writes[0];
  EXPECT_EQ(writes[0].back(), '\n');
}

TEST_F(ExitFlushTest, AbortPathSkipsWhileAFlushRuns) {
  BlockFlushes();
  std::thread flusher([this] { EXPECT_TRUE(registry_.FlushWithTimeout(1h)); });
  started_.Wait();
  exit_flush_.RunForAbort();  // returns at once, leaving the guard free
  EXPECT_EQ(final_registrations_, 0);
  release_.Close();
  flusher.join();

  exit_flush_.RunForAbort();  // nothing runs now: it flushes and takes the guard
  EXPECT_EQ(final_registrations_, 1);
  exit_flush_.RunForAbort();  // the guard is taken: skips without waiting
  EXPECT_EQ(final_registrations_, 1);
  EXPECT_TRUE(out_.writes().empty());
}

TEST_F(ExitFlushTest, AbortPathDoesNotWaitForAnExitFlush) {
  BlockFlushes();
  std::thread first([this] { exit_flush_.Run(); });
  started_.Wait();
  // The stuck exit flush holds the flushing lock and the guard.
  exit_flush_.RunForAbort();
  EXPECT_TRUE(out_.writes().empty());
  release_.Close();
  first.join();
}

}  // namespace
}  // namespace base::log
