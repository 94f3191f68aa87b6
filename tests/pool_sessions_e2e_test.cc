// Pools as they behave, with the real binary and a real browser behind the stand-in pool
// (pool_proxy.h): sessions that end after a time limit while the input pauses, a pool that
// answers 429 when its sessions are taken, a dial it queues past the deadline, a re-dial it
// refuses. Each line about an endpoint names its entry, never its token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/timer.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/testing/chromium.h"
#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/pool_proxy.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kRate = 30;
constexpr auto kChildLimit = 90s;
constexpr char kToken[] = "?token=s3cret";
constexpr char kFallbackLine[] = "webm encoder: page endpoint unavailable (";
constexpr char kDialledAgain[] = " went away: dialled it again";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every frame, in order, at exactly round(i / 30) ms.
void ExpectEveryFrame(const std::string& webm, int frames) {
  ExpectEveryFrameAtItsTime(webm, kWidth, kHeight, frames, kRate);
}

// Writes `before` frames, waits `pause` (or, when given, for `resume`), writes `after` more and
// closes the input.
std::thread ProduceWithPause(Child& child, int before, std::chrono::milliseconds pause, int after,
                             std::optional<base::Signal> resume = std::nullopt) {
  return std::thread([&child, before, pause, after, resume] {
    for (int i = 0; i < before + after; ++i) {
      if (i == before) {
        if (resume) {
          resume->Wait();
        } else {
          base::After(pause).Wait();
        }
      }
      if (!child.Write(IndexedPNG(kWidth, kHeight, i))) return;
    }
    child.CloseInput();
  });
}

ChildSpec EncoderOn(const std::string& ws_urls, std::vector<std::string> env) {
  env.push_back("QEL_BROWSER_WS_URL=" + ws_urls);
  env.push_back("QEL_FRAME_RATE=30");
  return {.argv = {EncoderBinary()}, .env = std::move(env), .unset_env = {}};
}

// How a run with a pause in its input ended.
struct PausedRun {
  ChildExit exit;
  std::string errors;
  std::string output;
};

// Two recorders over the two entries of `urls` in segments of 15 frames: 45 frames, a pause of
// 3.5 s (longer than the sessions the tests let the pool keep), 45 more. `started` runs once
// the encoder is started, before the first frame.
PausedRun RunWithAPause(const std::string& urls, const std::function<void()>& started = {}) {
  auto child = Child::Start(EncoderOn(urls, {"QEL_PARALLEL=2", "QEL_SEGMENT_FRAMES=15"}));
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return {};
  if (started) started();
  std::thread producer = ProduceWithPause(**child, 45, 3500ms, 45);
  PausedRun run{.exit = (*child)->Wait(kChildLimit), .errors = {}, .output = {}};
  producer.join();
  run.errors = (*child)->Errors();
  run.output = (*child)->Output();
  return run;
}

class PoolSessionsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto browser = hvx::testing::Chromium::Start();
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(*browser);
  }
  std::unique_ptr<PoolProxy> StartPool(PoolProxy::Options options) {
    auto pool = PoolProxy::Start(browser_->ws_url(), options);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().message());
    return pool ? std::move(*pool) : nullptr;
  }
  // The pool's URL with its token, listed twice: two entries, two sessions.
  static std::string Twice(const PoolProxy& pool) {
    return pool.URL() + kToken + " " + pool.URL() + kToken;
  }
  std::unique_ptr<hvx::testing::Chromium> browser_;
};

// Sessions end while the input pauses for longer than the pool's limit: each entry is dialled
// again, the interrupted segments are recorded again, and the video has every frame at its
// time. Each lost session is said in one line naming its entry.
TEST_F(PoolSessionsEndToEnd, SessionsThatEndDuringAPauseCostNoFrame) {
  auto pool = StartPool({.session_limit = 2500ms});
  ASSERT_TRUE(pool);
  const PausedRun run = RunWithAPause(Twice(*pool));
  const std::string& errors = run.errors;
  ASSERT_EQ(run.exit.exit_code, 0) << errors;
  ExpectEveryFrame(run.output, 90);
  // Both first sessions ended in the pause; later ones may have ended after the output was done.
  const int said = CountOf(errors, kDialledAgain);
  EXPECT_GE(said, 2) << errors;
  EXPECT_LE(said, pool->SessionsEnded()) << errors;
  EXPECT_EQ(errors.find("s3cret"), std::string::npos) << errors;
  for (const std::string& line : Lines(errors)) {
    if (line.find(kFallbackLine) != std::string::npos) continue;
    EXPECT_NE(line.find(kDialledAgain), std::string::npos) << line;
    EXPECT_NE(line.find(" of 2 (ws://127.0.0.1:"), std::string::npos) << line;
  }
}

// One recorder on a pool's endpoint (QEL_PARALLEL unset): the pool's browser is lost while the
// input pauses, and the pool hands the next session a new browser. Killed, its connection closes;
// silent (a host gone without a word), the watch's probe finds it. The loss is seen within
// seconds, long before the input resumes, the endpoint is dialled again, and the video has every
// frame. In MP4 too.
struct LostCase {
  const char* name;
  const char* container;
  bool silent;                     // else killed
  std::chrono::milliseconds seen;  // the loss is said within this
};

class BrowserLostInAPause : public PoolSessionsEndToEnd,
                            public ::testing::WithParamInterface<LostCase> {};

TEST_P(BrowserLostInAPause, IsSeenAtOnceAndCostsNoFrame) {
  // A pool of one session: the lost one must be let go before the new one can have it.
  auto pool = StartPool({.max_sessions = 1});
  ASSERT_TRUE(pool);
  auto child = Child::Start(
      EncoderOn(pool->URL() + kToken, {std::string("QEL_CONTAINER=") + GetParam().container}));
  ASSERT_TRUE(child) << child.error().message();
  // The input pauses after a whole segment and a half, until the test says.
  const base::Signal resume;
  std::thread producer = ProduceWithPause(**child, 90, 0ms, 30, resume);
  auto next = hvx::testing::Chromium::Start();
  ASSERT_TRUE(next) << next.error().message();
  // The first segment is out: the recording is under way, past its set-up (a loss inside the
  // set-up is a start-up failure, status 1), and the second segment is open, in the page.
  (*child)->WaitForOutput(1, 60s);
  base::After(300ms).Wait();
  ASSERT_TRUE(pool->SetBrowser((*next)->ws_url()));
  if (GetParam().silent) {
    pool->SilenceSessions();
  } else {
    browser_->Kill();
  }
  const auto killed = base::Clock::now();
  const base::Signal give_up = base::After(30s);
  while (CountOf((*child)->Errors(), kDialledAgain) == 0 && !give_up.Fired()) {
    base::After(20ms).Wait();
  }
  const auto seen = base::Clock::now() - killed;
  resume.Close();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  producer.join();
  const std::string errors = (*child)->Errors();
  ASSERT_EQ(exit.exit_code, 0) << errors;
  EXPECT_LT(seen, GetParam().seen) << errors;  // not when the next frame needs the browser
  EXPECT_EQ(CountOf(errors, kDialledAgain), 1) << errors;
  EXPECT_EQ(pool->Forwarded(), 2);
  if (std::string_view(GetParam().container) == "webm") {
    ExpectEveryFrame((*child)->Output(), 120);
  } else {
    EXPECT_EQ(DecodeIndices((*child)->Output(), kWidth, kHeight), Range(120));
  }
}

// Killed: seen from the close at once; silent: within the watch's 3 s between probes and the
// probe's 5 s. Either way the line comes once the new browser is dialled, which on a loaded
// machine takes seconds more; without the watch it would not come before the input resumes.
INSTANTIATE_TEST_SUITE_P(Losses, BrowserLostInAPause,
                         ::testing::Values(LostCase{"KilledWebM", "webm", false, 12s},
                                           LostCase{"KilledMp4", "mp4", false, 12s},
                                           LostCase{"SilentWebM", "webm", true, 16s}),
                         [](const auto& info) { return std::string(info.param.name); });

// A re-dial the pool refuses drops that entry for the run, in one line that names it and says
// why; the other entry records the rest, and no frame is lost.
TEST_F(PoolSessionsEndToEnd, ARefusedRedialDropsTheEntryWithOneLine) {
  auto pool = StartPool({.session_limit = 2500ms});
  ASSERT_TRUE(pool);
  const PausedRun run = RunWithAPause(Twice(*pool), [&pool] {
    // Both entries dialled: the next dial, the first re-dial, is refused.
    const base::Signal give_up = base::After(30s);
    while (pool->Forwarded() < 2 && !give_up.Fired()) base::After(20ms).Wait();
    EXPECT_EQ(pool->Forwarded(), 2);
    pool->RefuseNextDial();
  });
  const std::string& errors = run.errors;
  ASSERT_EQ(run.exit.exit_code, 0) << errors;
  ExpectEveryFrame(run.output, 90);
  EXPECT_EQ(pool->Refused(), 1);
  EXPECT_EQ(CountOf(errors, " is gone (dialling it again: "), 1) << errors;
  for (const std::string& line : Lines(errors)) {
    if (line.find(" is gone (") == std::string::npos) continue;
    EXPECT_NE(line.find(" of 2 (ws://127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find("HTTP status 401"), std::string::npos) << line;
    EXPECT_NE(line.find("its segments are recorded again on the others"), std::string::npos)
        << line;
  }
  EXPECT_EQ(errors.find("s3cret"), std::string::npos) << errors;
}

// Six encoders at once on a pool of two sessions that answers 429 beyond them: the others wait
// for room and every one finishes with every frame.
TEST_F(PoolSessionsEndToEnd, SixEncodersOnTwoSessionsAllFinish) {
  auto pool = StartPool({.max_sessions = 2});
  ASSERT_TRUE(pool);
  constexpr int kEncoders = 6;
  constexpr int kFrames = 30;
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  std::vector<RunResult> results(kEncoders);
  std::vector<std::thread> runs;
  for (int i = 0; i < kEncoders; ++i) {
    runs.emplace_back([&, i] {
      RunSpec spec;
      spec.argv = {EncoderBinary()};
      spec.env = {"QEL_BROWSER_WS_URL=" + pool->URL() + kToken, "QEL_CONNECT_TIMEOUT=80"};
      spec.input = frames;
      spec.timeout = 120s;
      results[i] = qeltest::Run(spec);
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < kEncoders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].timed_out);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    EXPECT_EQ(DecodeIndices(results[i].out, kWidth, kHeight), Range(kFrames));
  }
  EXPECT_GT(pool->TooMany(), 0);  // some did wait
  EXPECT_EQ(pool->Forwarded(), kEncoders);
}

// A pool that stays full, or queues the dial past QEL_CONNECT_TIMEOUT: start-up ends with status
// 1 at the deadline, and a queued dial is closed there, so the pool never starts a browser for
// it. At a terminal the line says why, the token left out.
struct FullCase {
  const char* name;
  int queue;         // requests the pool holds beyond its one session
  const char* says;  // in the terminal's line after "qel_encoder: cannot connect to ws://…: "
};

class PoolFullUntilTheDeadline : public PoolSessionsEndToEnd,
                                 public ::testing::WithParamInterface<FullCase> {};

TEST_P(PoolFullUntilTheDeadline, EndsStartUpAtTheDeadlineAndLeavesNothingQueued) {
  auto pool = StartPool({.max_sessions = 1, .queue = GetParam().queue});
  ASSERT_TRUE(pool);
  // The test holds the pool's one session.
  auto holder = hvx::Conn::Dial(base::Context::Background(), pool->URL(), {});
  ASSERT_TRUE(holder) << holder.error().message();
  // Under a pseudo-terminal (util-linux script), its standard error on it.
  char dir_template[] = "/tmp/qel_pool_full_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    std::ofstream input(dir + "/in.png", std::ios::binary);
    input << IndexedPNG(kWidth, kHeight, 0);
  }
  RunSpec spec;
  spec.argv = {"/usr/bin/script", "-qec",
               "exec '" + EncoderBinary() + "' < '" + dir + "/in.png' > '" + dir + "/out.webm'",
               "/dev/null"};
  spec.env = {"QEL_BROWSER_WS_URL=" + pool->URL() + kToken, "QEL_CONNECT_TIMEOUT=2"};
  spec.timeout = 30s;
  spec.remove_after = {dir};
  const auto started = base::Clock::now();
  const RunResult r = qeltest::Run(spec);
  const auto took = base::Clock::now() - started;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_LT(took, 15s);
  const std::string line = "qel_encoder: cannot connect to " + pool->URL() + ": " + GetParam().says;
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  if (GetParam().queue > 0) {
    const base::Signal give_up = base::After(10s);
    while (pool->Abandoned() < 1 && !give_up.Fired()) base::After(20ms).Wait();
    EXPECT_EQ(pool->Abandoned(), 1);
  } else {
    EXPECT_GT(pool->TooMany(), 1);  // dialled again while full
  }
  (void)(*holder)->Close();
  base::After(300ms).Wait();  // a queued request would take the freed session now
  EXPECT_EQ(pool->Forwarded(), 1);
}

INSTANTIATE_TEST_SUITE_P(Pools, PoolFullUntilTheDeadline,
                         ::testing::Values(FullCase{"AnswersTooMany", 0,
                                                    "the pool was full (HTTP status 429) at each "
                                                    "of "},
                                           FullCase{"QueuesTheDial", 1,
                                                    "dial HVX WebSocket endpoint: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qeltest
