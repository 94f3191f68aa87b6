// Recording on several browsers at once, with the real browser and the real qel_encoder binary:
// QEL_BROWSER_WS_URL names two browsers that the test started, and parallel recording spreads the
// segments over both; one of them killed mid-run, or a tab closed from outside, costs no frame;
// a bad endpoint among several ends start-up; and a stalled reader keeps memory within the
// parallel recording's budget.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/testing/call.h"
#include "browser/hvx/testing/chromium.h"
#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kRate = 30;
constexpr auto kChildLimit = 90s;

std::unique_ptr<hvx::testing::Chromium> StartBrowser() {
  auto browser = hvx::testing::Chromium::Start();
  EXPECT_TRUE(browser.has_value()) << (browser ? "" : browser.error().message());
  return browser ? std::move(*browser) : nullptr;
}

using hvx::testing::Call;

// Watches one browser from the test's own connection: the hidden tabs (targets of type "other")
// made in it from now on.
class HiddenTabWatch {
 public:
  bool Start(const std::string& ws_url) {
    auto conn = hvx::Conn::Dial(base::Context::Background(), ws_url, {});
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
    if (!conn) return false;
    conn_ = *conn;
    auto created = conn_->Subscribe(base::Context::Background(), "Target.targetCreated");
    EXPECT_TRUE(created.has_value());
    if (!created) return false;
    created_ = std::move(*created);
    return Call(*conn_, "Target.setDiscoverTargets", {{"discover", true}}).has_value();
  }
  ~HiddenTabWatch() {
    if (conn_) (void)conn_->Close();
  }
  // Waits up to `timeout` for the next hidden tab made; its id, or "" without one.
  std::string Next(std::chrono::milliseconds timeout) {
    const base::Signal expired = base::After(timeout);
    for (;;) {
      if (base::Select(base::Fired(created_->Ready()), base::Fired(expired)) != 0) return "";
      auto event = created_->Recv();
      if (!event) return "";
      const auto& info = event->at("targetInfo");
      if (info.at("type").as_string() == "other") {
        ++seen_;
        return std::string(info.at("targetId").as_string());
      }
    }
  }
  // The hidden tabs made so far, counting those still waiting in the subscription.
  int Made() {
    while (!Next(0ms).empty()) {
    }
    return seen_;
  }
  hvx::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<hvx::Conn> conn_;
  std::unique_ptr<hvx::Subscription> created_;
  int seen_ = 0;
};

ChildSpec EncoderOn(const std::string& ws_urls, std::vector<std::string> env) {
  env.push_back("QEL_BROWSER_WS_URL=" + ws_urls);
  env.push_back("QEL_FRAME_RATE=30");
  return {.argv = {EncoderBinary()}, .env = std::move(env), .unset_env = {}};
}

// Writes frames 0 … count - 1 from a task of its own, `pace` apart, then closes the input.
// With a `scale`, frames `scale` times the size, with noise (large PNGs).
std::thread Produce(Child& child, int count, std::chrono::milliseconds pace, int scale = 1) {
  return std::thread([&child, count, pace, scale] {
    for (int i = 0; i < count; ++i) {
      if (!child.Write(IndexedPNG(kWidth * scale, kHeight * scale, i, scale > 1))) return;
      if (pace.count() > 0) base::After(pace).Wait();
    }
    child.CloseInput();
  });
}

// Every frame, in order, at exactly round(i / 30) ms.
void ExpectEveryFrame(const std::string& webm, int frames) {
  ExpectEveryFrameAtItsTime(webm, kWidth, kHeight, frames, kRate);
}

struct TwoBrowsers {
  std::unique_ptr<hvx::testing::Chromium> a, b;
  HiddenTabWatch watch_a, watch_b;
  bool Start() {
    a = StartBrowser();
    b = StartBrowser();
    return a && b && watch_a.Start(a->ws_url()) && watch_b.Start(b->ws_url());
  }
  std::string Endpoints() const { return a->ws_url() + " " + b->ws_url(); }
};

TEST(BrowserListEndToEnd, SegmentsAreRecordedOnBothBrowsers) {
  TwoBrowsers browsers;
  ASSERT_TRUE(browsers.Start());
  auto child =
      Child::Start(EncoderOn(browsers.Endpoints(), {"QEL_PARALLEL=4", "QEL_SEGMENT_FRAMES=10"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::thread producer = Produce(**child, 90, 0ms);
  const ChildExit exit = (*child)->Wait(kChildLimit);
  producer.join();
  ASSERT_EQ(exit.exit_code, 0) << (*child)->Errors();
  EXPECT_EQ((*child)->Errors(), "");
  ExpectEveryFrame((*child)->Output(), 90);
  const int on_a = browsers.watch_a.Made();
  const int on_b = browsers.watch_b.Made();
  std::cout << "hidden tabs made: " << on_a << " on the first browser, " << on_b
            << " on the second, for 9 segments\n";
  EXPECT_GE(on_a, 1);
  EXPECT_GE(on_b, 1);
  EXPECT_EQ(on_a + on_b, 9);
}

// One of the two browsers is killed while it records: its endpoint is dialled again and refuses,
// its segments are recorded again on the other, the run ends with status 0 and every frame, and
// the loss is said once, naming the entry.
TEST(BrowserListEndToEnd, ABrowserKilledMidRunCostsNoFrame) {
  TwoBrowsers browsers;
  ASSERT_TRUE(browsers.Start());
  auto child =
      Child::Start(EncoderOn(browsers.Endpoints(), {"QEL_PARALLEL=4", "QEL_SEGMENT_FRAMES=10"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::thread producer = Produce(**child, 120, 25ms);
  // The second browser's second tab: it has recorded a segment and is in the middle of another.
  ASSERT_NE(browsers.watch_b.Next(40s), "") << (*child)->Errors();
  ASSERT_NE(browsers.watch_b.Next(40s), "") << (*child)->Errors();
  browsers.b->Kill();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  producer.join();
  const std::string errors = (*child)->Errors();
  ASSERT_EQ(exit.exit_code, 0) << errors;
  EXPECT_EQ(CountOf(errors, "\n"), 1) << errors;
  EXPECT_EQ(CountOf(errors, "webm encoder: browser 2 of 2 (ws://127.0.0.1:"), 1) << errors;
  EXPECT_EQ(CountOf(errors, " is gone (dialling it again: "), 1) << errors;
  EXPECT_EQ(CountOf(errors, "): its segments are recorded again on the others"), 1) << errors;
  ExpectEveryFrame((*child)->Output(), 120);
}

// With one browser, a segment's tab closed from outside is recorded again in a new tab.
TEST(BrowserListEndToEnd, ATabClosedFromOutsideIsRecordedAgain) {
  auto browser = StartBrowser();
  ASSERT_NE(browser, nullptr);
  HiddenTabWatch watch;
  ASSERT_TRUE(watch.Start(browser->ws_url()));
  auto child =
      Child::Start(EncoderOn(browser->ws_url(), {"QEL_PARALLEL=2", "QEL_SEGMENT_FRAMES=10"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::thread producer = Produce(**child, 60, 50ms);
  ASSERT_NE(watch.Next(40s), "") << (*child)->Errors();
  const std::string second = watch.Next(40s);
  ASSERT_NE(second, "") << (*child)->Errors();
  auto closed = Call(watch.conn(), "Target.closeTarget", {{"targetId", second}});
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  producer.join();
  const std::string errors = (*child)->Errors();
  ASSERT_EQ(exit.exit_code, 0) << errors;
  EXPECT_EQ(CountOf(errors, "\n"), 1) << errors;
  EXPECT_EQ(CountOf(errors, "webm encoder: segment 1: "), 1) << errors;
  EXPECT_EQ(CountOf(errors, ": recording it again"), 1) << errors;
  ExpectEveryFrame((*child)->Output(), 60);
}

// A list with an endpoint that is no WebSocket URL ends start-up before any dial, with one line.
TEST(BrowserListEndToEnd, ABadEndpointAmongSeveralEndsStartUp) {
  RunSpec spec = EncoderSpec({IndexedPNG(kWidth, kHeight, 0)});
  spec.env.push_back("QEL_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/a http://127.0.0.1:1/b");
  const RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("QEL_BROWSER_WS_URL=\"ws://127.0.0.1:1/devtools/browser/a "
                       "http://127.0.0.1:1/b\": endpoint 2, \"http://127.0.0.1:1/b\", is not a "
                       "ws:// or wss:// URL"),
            std::string::npos)
      << r.err;
}

// Several endpoints of which one does not answer: start-up fails as with that one alone.
TEST(BrowserListEndToEnd, AnUnreachableEndpointAmongSeveralEndsStartUp) {
  auto browser = StartBrowser();
  ASSERT_NE(browser, nullptr);
  RunSpec spec = EncoderSpec({IndexedPNG(kWidth, kHeight, 0)});
  spec.env.push_back("QEL_BROWSER_WS_URL=" + browser->ws_url() + " ws://127.0.0.1:1/devtools/x");
  spec.env.push_back("QEL_PARALLEL=2");
  spec.env.push_back("QEL_FRAME_RATE=30");
  const RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
}

// Frames far longer than the memory budget per segment, with a reader that stops taking the
// output: memory stays within the budget and what the pipeline's queues hold, where without the
// budget each open segment would hold all of its frames. Once the reader goes on, every frame
// comes out.
TEST(BrowserListEndToEnd, AStalledReaderKeepsMemoryWithinTheBudget) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr double kMemoryScale = 5;  // the sanitizers' shadow memory
#else
  constexpr double kMemoryScale = 1;
#endif
  constexpr int kFrames = 200;
  constexpr int kScale = 3;
  constexpr int kBudgetMiB = 16;
  auto browser = StartBrowser();
  ASSERT_NE(browser, nullptr);
  const double frame_mib =
      static_cast<double>(IndexedPNG(kScale * kWidth, kScale * kHeight, 0, true).size()) /
      (1 << 20);
  auto child = Child::Start(
      EncoderOn(browser->ws_url(), {"QEL_PARALLEL=4", "QEL_SEGMENT_FRAMES=100000",
                                    "QEL_PARALLEL_MEMORY_MB=" + std::to_string(kBudgetMiB)}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  (*child)->PauseOutput();
  std::thread producer = Produce(**child, kFrames, 0ms, kScale);
  // Long enough for the input to run into the bounds; it would be all in by then without them.
  base::After(5s).Wait();
  (*child)->ResumeOutput();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  producer.join();
  ASSERT_EQ(exit.exit_code, 0) << (*child)->Errors();
  EXPECT_EQ(DecodeIndices((*child)->Output(), kScale * kWidth, kScale * kHeight), Range(kFrames));
  const double peak_mib = static_cast<double>(exit.max_rss_kib) / 1024;
  std::cout << "peak RSS " << peak_mib << " MiB for " << frame_mib * kFrames << " MiB of input ("
            << frame_mib * 1024 << " KiB a frame), budget " << kBudgetMiB << " MiB\n";
  RecordProperty("peak_rss_mib", static_cast<int>(peak_mib));
  // The budget, about 40 frames in the splitter's, the driver's and the recorders' hands and
  // queues, the window of frame calls on their way in each of the 4 recorders (16 frames), and the
  // process itself (about 20 MiB).
  EXPECT_LT(peak_mib, kMemoryScale * (kBudgetMiB + (40 + 4 * 16) * frame_mib + 40));
}

}  // namespace
}  // namespace qeltest
