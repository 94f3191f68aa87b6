// Faults in the middle of a run, with the real browser and the real qel_encoder binary: the browser
// killed or its tab closed while frames still come, a browser that goes away before the first
// frame, garbage on standard input and one image too large to send. Each must end the process with
// status 0 within the encoder's bounded waits, keep the video written so far intact (it decodes
// frame by frame), and say what went wrong where the encoder logs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/scope_exit.h"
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
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Frames come slowly, as from a live source, so that the browser is mid-stream at any moment.
constexpr auto kFramePace = 100ms;
// Generous bounds on a loaded 2-core machine under the sanitizers: the encoder's own waits after a
// fault are 5 s each (stop request, final chunks, tab close), and only some of them apply.
constexpr auto kEndAfterFault = 20s;
constexpr auto kChildLimit = 90s;
constexpr auto kOutputWait = 40s;
constexpr char kPNGSignature[] = "\x89PNG\r\n\x1a\n";
// What the encoder says when the recording ends while frames still come.
constexpr char kEndedEarly[] = "webm encoder: the recording ended before the input did: ";

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// qel_encoder on a browser that the test started, named by QEL_BROWSER_WS_URL.
ChildSpec EncoderOn(const std::string& ws_url) {
  return {.argv = {EncoderBinary()}, .env = {"QEL_BROWSER_WS_URL=" + ws_url}, .unset_env = {}};
}

// Writes indexed frames 0, 1, 2, … to the child at kFramePace from a thread of its own until
// stopped or until the child no longer takes its input, like a live source that does not know
// that the encoder is in trouble.
class FrameProducer {
 public:
  explicit FrameProducer(Child& child) : thread_([this, &child] { Run(child); }) {}
  ~FrameProducer() { Stop(); }
  void Stop() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to `timeout` for the child to refuse a frame; true when it did.
  bool WaitUntilRefused(std::chrono::milliseconds timeout) {
    base::Select(base::Fired(finished_), base::Fired(base::After(timeout)));
    Stop();
    return refused_;
  }
  // Valid after Stop.
  int written() const { return written_; }

 private:
  void Run(Child& child) {
    base::ScopeExit on_exit;
    on_exit.Defer([this] { finished_.Close(); });
    for (int i = 0; i <= kMaxIndex; ++i) {
      if (!child.Write(IndexedPNG(kWidth, kHeight, i))) {
        refused_ = true;
        return;
      }
      written_ = i + 1;
      if (base::Select(base::Fired(stop_), base::Fired(base::After(kFramePace))) == 0) break;
    }
    child.CloseInput();
  }

  base::Signal stop_;
  base::Signal finished_;
  int written_ = 0;
  bool refused_ = false;
  std::thread thread_;
};

struct Decoded {
  int exit_code = -1;
  std::string errors;
  std::vector<int> indices;
};

// Every frame of the video, decoded at kWidth x kHeight with none dropped or repeated for timing.
// The frames are renumbered 0, 1, 2, … (in milliseconds) on the way out: two frames drawn within
// the same millisecond share a timestamp, which the raw output would report as an error.
Decoded Decode(const std::string& webm) {
  RunSpec spec;
  spec.argv = {"/usr/bin/ffmpeg", "-v", "error", "-i", "-"};
  spec.argv.insert(spec.argv.end(), {"-vf", "setpts=N", "-enc_time_base", "1:1000"});
  spec.argv.insert(spec.argv.end(),
                   {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  spec.input = {webm};
  RunResult r = Run(spec);
  return {r.exit_code, r.err, ReadIndices(r.out, kWidth, kHeight)};
}

// What ffmpeg says about a video, less the note that it ends in the middle of an element at its
// very end: the recorder's chunks are cut wherever its muxer happened to be (often after the first
// byte of an element), so a recording cut short by a fault ends inside one. Everything else it
// says points at damaged bytes.
std::string ErrorsBeforeTheEnd(const std::string& errors, std::size_t size) {
  const std::string cut = "File ended prematurely at pos. " + std::to_string(size) + " ";
  std::string kept;
  std::size_t start = 0;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    end = end == std::string::npos ? errors.size() : end + 1;
    const std::string line = errors.substr(start, end - start);
    if (line.find(cut) == std::string::npos) kept += line;
    start = end;
  }
  return kept;
}

// The video written before the fault and the whole output after it: the first must be a prefix of
// the second, and the second must decode without damage into frames 0, 1, 2, … in order, at
// least as many as the first held.
void ExpectIntactPrefix(const std::string& before_fault, const std::string& out) {
  EXPECT_TRUE(out.starts_with(before_fault))
      << "bytes out before the fault: " << before_fault.size() << ", at the end: " << out.size();
  const Decoded early = Decode(before_fault);
  const Decoded all = Decode(out);
  EXPECT_EQ(all.exit_code, 0) << all.errors;
  EXPECT_EQ(ErrorsBeforeTheEnd(all.errors, out.size()), "") << all.errors;
  ASSERT_FALSE(all.indices.empty());
  EXPECT_EQ(all.indices, Range(0, static_cast<int>(all.indices.size())));
  EXPECT_GE(all.indices.size(), early.indices.size());
  std::cout << "frames decoded: " << early.indices.size() << " before the fault, "
            << all.indices.size() << " in the whole output (" << out.size() << " bytes)\n";
}

std::unique_ptr<hvx::testing::Chromium> StartBrowser() {
  auto browser = hvx::testing::Chromium::Start();
  EXPECT_TRUE(browser.has_value()) << (browser ? "" : browser.error().message());
  return browser ? std::move(*browser) : nullptr;
}

// A DevTools connection of the test's own to the browser, beside the encoder's.
std::shared_ptr<hvx::Conn> Connect(const std::string& url) {
  auto conn = hvx::Conn::Dial(base::Context::Background(), url, {});
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
  return conn ? *conn : nullptr;
}

using hvx::testing::Call;

// The encoder's hidden tab: the one target of type "other" (hidden targets are not pages).
std::string HiddenTabId(hvx::Conn& browser) {
  auto targets = Call(browser, "Target.getTargets", {});
  if (!targets) {
    ADD_FAILURE() << targets.error().message();
    return "";
  }
  std::string id;
  for (const auto& info : targets->at("targetInfos").as_array()) {
    if (info.at("type").as_string() != "other") continue;
    EXPECT_EQ(id, "") << "more than one hidden target";
    id = std::string(info.at("targetId").as_string());
  }
  return id;
}

// Waits until the encoder's set-up is over in the browser: its hidden tab exists, has the
// binding that the recorder sends its chunks through, and shows the secure page that the coder
// needs (the binding is added before the tab goes there), the last set-up steps that the browser
// sees. Watches target creation instead of asking again and again, and lets the page wait for
// the rest; an evaluation cut short by the tab's navigation is made again in the new page.
bool WaitForEncoderSetUp(hvx::testing::Chromium& browser, std::chrono::seconds timeout) {
  auto conn = Connect(browser.ws_url());
  if (!conn) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto created = conn->Subscribe(ctx, "Target.targetCreated");
  if (!created) return false;
  if (!Call(*conn, "Target.setDiscoverTargets", {{"discover", true}})) return false;
  std::string id;
  while (id.empty()) {
    auto event = (*created)->Recv();
    if (!event) return false;
    const auto& info = event->at("targetInfo");
    if (info.at("type").as_string() == "other") id = std::string(info.at("targetId").as_string());
  }
  auto page = Connect(browser.PageURL(id));
  if (!page) return false;
  bool ready = false;
  while (!ready && !ctx.IsDone()) {
    auto answer = Call(ctx, *page, "Runtime.evaluate",
                       {{"expression",
                         "new Promise((resolve) => { const check = () => typeof "
                         "window.sendWebMChunk === 'function' && location.protocol !== 'about:' "
                         "? resolve(true) : setTimeout(check, 10); check(); })"},
                        {"awaitPromise", true},
                        {"returnByValue", true}});
    boost::system::error_code no_value;
    const boost::json::value* value =
        answer ? answer->find_pointer("/result/value", no_value) : nullptr;
    ready = value != nullptr && *value == true;
    if (!ready) base::Select(base::Fired(base::After(50ms)), base::Fired(ctx.Done()));
  }
  (void)page->Close();
  (void)conn->Close();
  cancel();
  return ready;
}

// Starts the encoder on a browser of the test's own and feeds it frames until at least two of
// the recorder's one-second chunks are out: the point where a fault hits a run mid-stream.
struct MidStream {
  std::unique_ptr<hvx::testing::Chromium> browser;
  std::unique_ptr<Child> encoder;
  std::unique_ptr<FrameProducer> producer;

  bool Start(const std::vector<std::string>& extra_env = {}) {
    browser = StartBrowser();
    if (!browser) return false;
    ChildSpec spec = EncoderOn(browser->ws_url());
    spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
    auto child = Child::Start(spec);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) return false;
    encoder = std::move(*child);
    producer = std::make_unique<FrameProducer>(*encoder);
    const std::size_t first = encoder->WaitForOutput(1, kOutputWait);
    EXPECT_GT(first, 0u) << "no output; errors: " << encoder->Errors();
    if (first == 0) return false;
    const std::size_t second = encoder->WaitForOutput(first + 1, kOutputWait);
    EXPECT_GT(second, first) << "no second chunk; errors: " << encoder->Errors();
    return second > first;
  }

  // After the fault: the process ends by itself, with status 0, soon, while frames still come.
  void ExpectCleanEnd(Clock::time_point fault) {
    const ChildExit exit = encoder->Wait(kChildLimit);
    const auto after_fault = Since(fault);
    EXPECT_TRUE(producer->WaitUntilRefused(10s)) << "the ended encoder still took input";
    EXPECT_FALSE(exit.timed_out) << "still running " << kChildLimit.count() << " s after the fault";
    EXPECT_EQ(exit.exit_code, 0) << encoder->Errors();
    EXPECT_EQ(exit.term_signal, 0);
    EXPECT_LT(after_fault, kEndAfterFault);
    std::cout << "ended " << after_fault.count() << " ms after the fault, " << producer->written()
              << " frames written in all\n";
  }
};

// A fault mid-stream is always said. Most often it falls inside a frame call, and the recorder
// names the failed call; when the page goes between two calls, the encoder says that the
// recording ended while frames were still coming.
void ExpectEndSaid(const std::string& errors) {
  const bool call_failed = errors.find("webm recorder: failed to send frame: ") != std::string::npos;
  const bool ended_early = errors.find(kEndedEarly) != std::string::npos;
  EXPECT_TRUE(call_failed || ended_early) << errors;
}

TEST(FaultsEndToEnd, BrowserKilledMidStream) {
  MidStream run;
  ASSERT_TRUE(run.Start());
  const std::string before = run.encoder->Output();
  const auto fault = Clock::now();
  run.browser->Kill();
  run.ExpectCleanEnd(fault);
  ExpectEndSaid(run.encoder->Errors());
  ExpectIntactPrefix(before, run.encoder->Output());
}

TEST(FaultsEndToEnd, HiddenTabClosedFromOutsideMidStream) {
  MidStream run;
  ASSERT_TRUE(run.Start());
  auto conn = Connect(run.browser->ws_url());
  ASSERT_NE(conn, nullptr);
  const std::string id = HiddenTabId(*conn);
  ASSERT_NE(id, "");
  const std::string before = run.encoder->Output();
  const auto fault = Clock::now();
  auto closed = Call(*conn, "Target.closeTarget", {{"targetId", id}});
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  run.ExpectCleanEnd(fault);
  ExpectEndSaid(run.encoder->Errors());
  ExpectIntactPrefix(before, run.encoder->Output());
  (void)conn->Close();
}

// With parallel recording, the hidden tab recording the newest segment is closed from outside:
// the segment is recorded again in another tab and the recording goes on; once the input ends,
// the video holds every frame written, in order, and the loss was said once.
TEST(FaultsEndToEnd, ParallelSegmentTabClosedFromOutsideMidStream) {
  MidStream run;
  ASSERT_TRUE(run.Start({"QEL_PARALLEL=2", "QEL_FRAME_RATE=10", "QEL_SEGMENT_FRAMES=10"}));
  auto conn = Connect(run.browser->ws_url());
  ASSERT_NE(conn, nullptr);
  // The next hidden tab made is the next segment's, which records from its set-up on.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kOutputWait);
  auto created = conn->Subscribe(ctx, "Target.targetCreated");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // setDiscoverTargets reports the targets that exist already first: those are left alone.
  auto targets = Call(*conn, "Target.getTargets", {});
  ASSERT_TRUE(targets.has_value()) << targets.error().message();
  std::vector<std::string> old;
  for (const auto& info : targets->at("targetInfos").as_array()) {
    old.emplace_back(info.at("targetId").as_string());
  }
  ASSERT_TRUE(Call(*conn, "Target.setDiscoverTargets", {{"discover", true}}).has_value());
  std::string id;
  while (id.empty()) {
    auto event = (*created)->Recv();
    ASSERT_TRUE(event.has_value()) << "no new hidden tab; errors: " << run.encoder->Errors();
    const auto& info = event->at("targetInfo");
    const std::string target(info.at("targetId").as_string());
    if (info.at("type").as_string() == "other" &&
        std::find(old.begin(), old.end(), target) == old.end()) {
      id = target;
    }
  }
  cancel();
  const std::string before = run.encoder->Output();
  auto closed = Call(*conn, "Target.closeTarget", {{"targetId", id}});
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  // Output after the fault: the recording goes on. Then the input ends.
  EXPECT_GT(run.encoder->WaitForOutput(before.size() + 1, kOutputWait), before.size());
  run.producer->Stop();
  const ChildExit exit = run.encoder->Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << run.encoder->Errors();
  const std::string errors = run.encoder->Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find(": recording it again"), std::string::npos) << errors;
  ExpectIntactPrefix(before, run.encoder->Output());
  EXPECT_EQ(Decode(run.encoder->Output()).indices, Range(0, run.producer->written()));
  (void)conn->Close();
}

// The browser named by QEL_BROWSER_WS_URL goes away after the encoder is set up and before any
// frame: set-up succeeded, so the failure is the recording's and the status stays 0. (A kill
// that falls inside the set-up's last step is a set-up failure, and status 1: see below.)
class BrowserGoneBeforeFirstFrame : public ::testing::TestWithParam<int> {};

TEST_P(BrowserGoneBeforeFirstFrame, EndsCleanly) {
  const int frames = GetParam();
  auto browser = StartBrowser();
  ASSERT_NE(browser, nullptr);
  auto child = Child::Start(EncoderOn(browser->ws_url()));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  Child& encoder = **child;
  ASSERT_TRUE(WaitForEncoderSetUp(*browser, 60s)) << encoder.Errors();
  // The binding is in place before the browser answers the request that added it; give that
  // answer time to reach the encoder, so that the kill falls after set-up and not inside it.
  std::this_thread::sleep_for(1s);
  const auto fault = Clock::now();
  browser->Kill();
  for (int i = 0; i < frames; ++i) {
    if (!encoder.Write(IndexedPNG(kWidth, kHeight, i))) break;
  }
  encoder.CloseInput();
  const ChildExit exit = encoder.Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_LT(Since(fault), kEndAfterFault);
  EXPECT_EQ(encoder.Output(), "");
  const std::string errors = encoder.Errors();
  // The last set-up step (the page's answer about its coder) leaves no trace the test can wait
  // for. On a loaded machine the kill may still fall inside it: then the set-up fails on the lost
  // connection, which is status 1 and one line that says so, and nothing else.
  if (exit.exit_code == 1) {
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("] webm encoder: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("connection closed"), std::string::npos) << errors;
    std::cout << "the kill fell inside the set-up: " << errors;
    return;
  }
  EXPECT_EQ(exit.exit_code, 0) << errors;
  // The lost connection ends the run. The first frame goes to a recorder that cannot start, and
  // that says so; when the run ends before it has, the encoder says that frames were left out.
  // Which of the two comes, or both, is a race; one of them always does, and nothing else.
  if (frames == 0) {
    EXPECT_EQ(errors, "");
  } else {
    const auto lines = std::count(errors.begin(), errors.end(), '\n');
    const bool init_failed =
        errors.find("webm recorder: failed to init JS recorder: ") != std::string::npos;
    const bool ended_early = errors.find(kEndedEarly) != std::string::npos;
    EXPECT_GE(lines, 1) << "a recording that ended early without a word";
    EXPECT_EQ(lines, (init_failed ? 1 : 0) + (ended_early ? 1 : 0)) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BrowserGoneBeforeFirstFrame, ::testing::Values(0, 20),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("NoFrameThenEndOfInput")
                                                  : std::string("FramesThenEndOfInput");
                         });

// Random bytes in which the PNG signature does not occur by chance.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  for (std::size_t at = bytes.find(kPNGSignature, 0, 8); at != std::string::npos;
       at = bytes.find(kPNGSignature, at, 8)) {
    bytes[at] = 0;
  }
  return bytes;
}

// Random bytes with a stray signature every `every` bytes: each starts an image that the header
// probe refuses (no IHDR after it, or too short).
std::string RandomWithSignatures(std::size_t size, std::size_t every, unsigned seed) {
  std::string bytes = RandomBytes(size, seed);
  for (std::size_t at = every; at + 8 <= bytes.size(); at += every) {
    bytes.replace(at, 8, kPNGSignature, 8);
  }
  bytes.append(kPNGSignature, 8);  // and one at the very end, shorter than any header
  return bytes;
}

struct GarbageCase {
  std::string name;
  std::vector<std::string> input;  // written piece by piece, then standard input is closed
  int frames;                      // indexed frames 0..frames-1 expected in the output
};

// Keeps test names short: the input is megabytes.
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class GarbageOnStdin : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageOnStdin, HandledAsTheSplitterAndTheProbeSay) {
  const GarbageCase& c = GetParam();
  auto browser = StartBrowser();
  ASSERT_NE(browser, nullptr);
  auto child = Child::Start(EncoderOn(browser->ws_url()));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  Child& encoder = **child;
  for (const auto& piece : c.input) {
    if (!encoder.Write(piece)) break;
  }
  encoder.CloseInput();
  const ChildExit exit = encoder.Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << encoder.Errors();
  if (c.frames == 0) {
    // One line says why the video is empty.
    const std::string errors = encoder.Errors();
    EXPECT_NE(errors.find("webm encoder: the input held no PNG image: the video has no frames"),
              std::string::npos)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(encoder.Output(), "");
    return;
  }
  EXPECT_EQ(encoder.Errors(), "");
  const Decoded d = Decode(encoder.Output());
  EXPECT_EQ(d.exit_code, 0) << d.errors;
  EXPECT_EQ(d.indices, Range(0, c.frames));
}

std::vector<GarbageCase> GarbageCases() {
  std::vector<GarbageCase> cases;
  cases.push_back({"RandomBytes", {RandomBytes(8 << 20, 1)}, 0});
  cases.push_back(
      {"RandomBytesWithStraySignatures", {RandomWithSignatures(8 << 20, 100003, 2)}, 0});
  // Garbage before the first image is dropped; garbage after an image stays at its end, where
  // the page's image decoder ignores it.
  GarbageCase around{"GarbageAroundGoodFrames", {RandomBytes(1 << 20, 3)}, 10};
  for (int i = 0; i < around.frames; ++i) {
    around.input.push_back(IndexedPNG(kWidth, kHeight, i));
    around.input.push_back(RandomBytes(4096 + 977 * i, 10 + i));
  }
  cases.push_back(std::move(around));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, GarbageOnStdin, ::testing::ValuesIn(GarbageCases()),
                         [](const auto& info) { return info.param.name; });

// One image far too large for a single DevTools message: its data URL is more than twice the
// 99 MiB write buffer. On the data URL route (the frame feed would serve it), the frame call fails with a clear warning and the run ends as after any
// failed frame; memory stays within a few copies of the image (the splitter's pending bytes, the
// image itself and the request that could not be sent).
TEST(FaultsEndToEnd, GiganticImageFailsItsFrameCallWithBoundedMemory) {
  constexpr std::size_t kImageBytes = 160u << 20;  // base64: 213 MiB
  constexpr std::size_t kPiece = 1u << 20;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps four bytes of shadow for every byte that the program touches.
  constexpr double kMemoryScale = 5;
#else
  constexpr double kMemoryScale = 1;
#endif
  auto browser = StartBrowser();
  ASSERT_NE(browser, nullptr);
  ChildSpec spec = EncoderOn(browser->ws_url());
  spec.env.push_back("QEL_FRAME_FEED=devtools");
  auto child = Child::Start(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  Child& encoder = **child;
  const auto start = Clock::now();
  // The signature and the header of a 320 x 240 image, then zeros: a PNG only by its start, which
  // is all that the splitter and the probe look at.
  std::string piece = IndexedPNG(kWidth, kHeight, 0).substr(0, 33);
  piece.resize(kPiece, '\0');
  bool written = true;
  for (std::size_t done = 0; done < kImageBytes && written; done += kPiece) {
    written = encoder.Write(piece);
    if (done == 0) piece.assign(kPiece, '\0');
  }
  EXPECT_TRUE(written) << "the encoder stopped reading its input";
  encoder.CloseInput();
  const ChildExit exit = encoder.Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << encoder.Errors();
  const std::string errors = encoder.Errors();
  const auto warning = errors.find("webm recorder: failed to send frame: ");
  ASSERT_NE(warning, std::string::npos) << errors;
  EXPECT_NE(errors.find("message too large", warning), std::string::npos) << errors;
  const double peak_mib = static_cast<double>(exit.max_rss_kib) / 1024;
  const double image_mib = static_cast<double>(kImageBytes) / (1 << 20);
  std::cout << "peak RSS of qel_encoder: " << peak_mib << " MiB for an image of " << image_mib
            << " MiB (" << peak_mib / image_mib << " x), ended after " << Since(start).count()
            << " ms\n";
  RecordProperty("peak_rss_mib", static_cast<int>(peak_mib));
  EXPECT_LT(peak_mib, kMemoryScale * (4 * image_mib + 200));
}

}  // namespace
}  // namespace qeltest
