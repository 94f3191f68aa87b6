/*
 * Checks the choice of style, the text of the figures and the drawing thread. The thread tests put
 * a collecting writer in place of the log sink's own and pass the same one to the progress line,
 * so drawn bytes and log lines land in one text in the order written. The tests that expect
 * drawing wait for text to appear instead of sleeping, with intervals shortened to milliseconds.
 * The last one sets a first interval far longer than the test to show that nothing is drawn.
 */
#include "encoder/command/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "base/select.h"
#include "base/timer.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

// Pairs each of the three settings with and without a terminal; automatic and forced on differ
// only without one.
TEST(ProgressStyleTest, TerminalAndSetting) {
  struct {
    Progress setting;
    bool terminal;
    ProgressStyle want;
  } cases[] = {
      {Progress::kAuto, true, ProgressStyle::kRewritten},
      {Progress::kAuto, false, ProgressStyle::kNone},
      {Progress::kOff, true, ProgressStyle::kNone},
      {Progress::kOff, false, ProgressStyle::kNone},
      {Progress::kOn, true, ProgressStyle::kRewritten},
      {Progress::kOn, false, ProgressStyle::kLines},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressStyle(c.setting, c.terminal), c.want)
        << static_cast<int>(c.setting) << " " << c.terminal;
  }
}

// The rows sit on the edges of the formatting: 1023 bytes is still in B, 2411724 / 1048576 rounds
// to 2.3 MiB, and 3600000 ms is the first time with hours. The 1999 ms row shows that the clock
// drops part seconds while the rate keeps them: 5 / 1.999 rounds to 2.5.
TEST(FormatProgressTest, Figures) {
  struct {
    ProgressFigures figures;
    std::string want;
  } cases[] = {
      {{0, 0, 0, 0ms}, "read 0 frames, recorded 0, output 0 B, 0.0 frames/s, 0:00 elapsed"},
      {{120, 118, 2411724, 4000ms},
       "read 120 frames, recorded 118, output 2.3 MiB, 29.5 frames/s, 0:04 elapsed"},
      {{7, 5, 1023, 1999ms}, "read 7 frames, recorded 5, output 1023 B, 2.5 frames/s, 0:01 elapsed"},
      {{1, 1, 1536, 61000ms}, "read 1 frames, recorded 1, output 1.5 KiB, 0.0 frames/s, 1:01 elapsed"},
      {{108000, 108000, 3ull << 30, 3600000ms},
       "read 108000 frames, recorded 108000, output 3.00 GiB, 30.0 frames/s, 1:00:00 elapsed"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatProgress(c.figures), c.want);
}

// Collects what the progress line and the log write, in order (both write under the sink's lock).
class Screen : public base::log::Writer {
 public:
  base::logsink::WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    // The whole text is searched, so an awaited string may span several writes. The text only
    // grows, so after a match later writes close the signal again.
    if (text_.find(awaited_) != std::string::npos) seen_.Close();
    return {.bytes = static_cast<std::int64_t>(bytes.size()), .error = std::nullopt};
  }
  // Waits up to 10 s for `text` to appear.
  bool Await(const std::string& text) {
    // Looking for the text and registering the signal happen under one lock, so a write cannot
    // slip between them unnoticed. The wait itself is outside the lock, which Write needs in order
    // to make progress.
    base::Signal seen;
    {
      std::lock_guard lock(mu_);
      if (text_.find(text) != std::string::npos) return true;
      awaited_ = text;
      seen_ = seen;
    }
    // Index 0 means that the signal closed first; the timer winning gives false.
    return base::Select(base::Fired(seen), base::Fired(base::After(10s))) == 0;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  // Must be something the output will not contain, since find reports an empty string as present
  // in any text.
  std::string awaited_ = "\x01never";
  base::Signal seen_;
};

class ProgressLineTest : public ::testing::Test {
 protected:
  // The sink is handed the address of screen_, which is declared before previous_ and so already
  // constructed here. The destructor puts the old writer back before the members go away.
  ProgressLineTest() : previous_(base::log::stderrSink().SetWriter(&screen_)) {}
  ~ProgressLineTest() override { base::log::stderrSink().SetWriter(previous_); }

  Screen screen_;
  base::log::Writer* previous_;
  std::shared_ptr<RunStats> stats_ = std::make_shared<RunStats>();
};

// The counters are set before Start, so the first drawing already shows them.
TEST_F(ProgressLineTest, RewrittenInPlaceLogLinesAroundItAndClearedAtTheEnd) {
  stats_->frames_read = 3;
  stats_->frames_recorded = 2;
  stats_->output_bytes = 100;
  auto progress = ProgressLine::Start(ProgressStyle::kRewritten, stats_, screen_,
                                      {.first = 50ms, .rewrite = 20ms, .line = 1000ms});
  // Ends before the rate and the elapsed time, which depend on how fast the test runs.
  const std::string drawn = "\r\x1b[Kread 3 frames, recorded 2, output 100 B, ";
  ASSERT_TRUE(screen_.Await(drawn));
  base::log::Warningf("webm recorder: a line of the log");
  stats_->frames_read = 4;
  // The changed count can come only from a drawing by the timer, not from the hook, which repeats
  // the stored text.
  ASSERT_TRUE(screen_.Await("read 4 frames"));
  progress->Stop();
  const std::string text = screen_.Text();
  // The log line starts on a cleared line and the progress line is drawn again after it.
  const auto log_at = text.find("webm recorder: a line of the log");
  ASSERT_NE(log_at, std::string::npos) << text;
  // The sink may put a prefix before the text; the clear comes before both.
  const auto log_begin = text.rfind("\r\x1b[K", log_at);
  ASSERT_NE(log_begin, std::string::npos);
  // The 4 skips the bytes of the clear itself: carriage return, escape, bracket and K. No further
  // carriage return before the log text means that nothing was drawn in between.
  EXPECT_EQ(text.substr(log_begin + 4, log_at - log_begin - 4).find('\r'), std::string::npos);
  const auto log_end = text.find('\n', log_at);
  ASSERT_NE(log_end, std::string::npos);
  EXPECT_EQ(text.substr(log_end + 1, drawn.size()), drawn) << "not redrawn after the log line";
  // Nothing after the final clear.
  EXPECT_TRUE(text.ends_with("\x1b[K"));
  // The last carriage return belongs to the clear, so no figures were drawn after it.
  EXPECT_EQ(text.substr(text.rfind('\r')), "\r\x1b[K");
  // Once stopped, a log line is written bare.
  const std::size_t size = text.size();
  // Stop has removed the hooks by now, so the sink adds no clear around this line.
  base::log::Warningf("webm recorder: after the end");
  const std::string after = screen_.Text().substr(size);
  EXPECT_EQ(after.find('\r'), std::string::npos) << after;
}

TEST_F(ProgressLineTest, PlainLinesWhenForcedWithoutATerminal) {
  stats_->frames_read = 9;
  auto progress = ProgressLine::Start(ProgressStyle::kLines, stats_, screen_,
                                      {.first = 20ms, .rewrite = 10ms, .line = 20ms});
  // Two lines in a row are awaited, to show that each ends in a newline and the next starts right
  // behind it. The rate is 0.0 because no frame counts as recorded.
  ASSERT_TRUE(screen_.Await("qel_encoder: read 9 frames, recorded 0, output 0 B, 0.0 frames/s, 0:00 elapsed\n"
                            "qel_encoder: read 9 frames"));
  progress->Stop();
  const std::string text = screen_.Text();
  // The plain style uses no clear sequence, neither between lines nor in Stop.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
}

// Stop wakes the thread out of its ten-second wait, so the test ends quickly. The log hooks are
// installed but write nothing, because no line has been drawn.
TEST_F(ProgressLineTest, NothingInTheFirstInterval) {
  auto progress = ProgressLine::Start(ProgressStyle::kRewritten, stats_, screen_,
                                      {.first = 10s, .rewrite = 10ms, .line = 10ms});
  base::log::Warningf("webm recorder: early");
  progress->Stop();
  EXPECT_EQ(screen_.Text().find('\r'), std::string::npos) << screen_.Text();
  EXPECT_NE(screen_.Text().find("webm recorder: early"), std::string::npos);
}

}  // namespace
}  // namespace encoder
