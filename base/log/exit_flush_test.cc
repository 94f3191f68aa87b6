/*
 * Drives an ExitFlush through its exit and abort paths, with a recording writer in place of
 * standard error and a flush callback that counts its runs. Repeated exits are tested on one
 * thread; overlapping ones leave a stuck flush on a second thread and meet it through two signals,
 * started_ and release_. The waiting exits are checked by the text they write, while the first
 * exit and the abort path must write nothing.
 */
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

// An exit flush with a short wait whose flush counts its runs; BlockFlushes makes the flush wait
// until released.
class ExitFlushTest : public ::testing::Test {
 protected:
  ExitFlushTest()
      : exit_flush_({.flush =
                         [this] {
                           ++flushes_;
                           if (blocking_) {
                             started_.Close();
                             release_.Wait();
                           }
                         },
                     .out = &out_,
                     .wait = 20ms}) {}
  // Tests that release the flush themselves have already closed the signal, so closing it must be
  // repeatable.
  ~ExitFlushTest() override { release_.Close(); }

  // Call this before starting the thread that flushes: blocking_ is a plain bool, ordered only by
  // the thread's creation.
  void BlockFlushes() { blocking_ = true; }

  RecordingWriter out_;
  bool blocking_ = false;
  int flushes_ = 0;
  Signal started_;
  Signal release_;
  ExitFlush exit_flush_;
};

TEST_F(ExitFlushTest, FirstExitFlushesQuietly) {
  exit_flush_.Run();
  EXPECT_EQ(flushes_, 1);
  EXPECT_TRUE(out_.writes().empty());
}

TEST_F(ExitFlushTest, SecondExitWaitsForTheFinishedFirst) {
  exit_flush_.Run();
  exit_flush_.Run();
  const std::vector<std::string> writes = out_.writes();
  ASSERT_EQ(writes.size(), 2u);
  // With position 0, rfind can match only at the start, so this checks the header and leaves open
  // what follows "caller:".
  EXPECT_EQ(writes[0].rfind("Waiting 20ms on a previous flush to finish, caller:\n", 0), 0u)
      << writes[0];
  EXPECT_EQ(writes[1],
            "log: the previous flush has finished; waiting another 20ms so that its caller can "
            "report the crash and exit with its own exit status\n");
  EXPECT_EQ(flushes_, 1);
}

TEST_F(ExitFlushTest, SecondExitGivesUpOnAStuckFirst) {
  BlockFlushes();
  std::thread first([this] { exit_flush_.Run(); });
  // Without this wait the main thread could be the one that flushes, and would then block on
  // release_, which it closes only further down.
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

TEST_F(ExitFlushTest, AbortPathFlushesOnceAndNeverWaits) {
  exit_flush_.RunForAbort();  // nothing runs now: it flushes and takes the guard
  EXPECT_EQ(flushes_, 1);
  exit_flush_.RunForAbort();  // the guard is taken: skips without waiting
  EXPECT_EQ(flushes_, 1);
  EXPECT_TRUE(out_.writes().empty());
}

TEST_F(ExitFlushTest, AbortPathDoesNotWaitForAnExitFlush) {
  BlockFlushes();
  std::thread first([this] { exit_flush_.Run(); });
  started_.Wait();
  // The stuck exit flush holds the flushing lock and the guard.
  exit_flush_.RunForAbort();
  // Reaching this line shows that RunForAbort did not wait for the stuck flush, which is released
  // only afterwards.
  EXPECT_TRUE(out_.writes().empty());
  release_.Close();
  first.join();
}

}  // namespace
}  // namespace base::log
