#include "encoder/command/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/input/testing/fake_png.h"
#include "encoder/input/testing/memory_source.h"

namespace encoder {
namespace {

using testutil::FakePNG;
using testutil::MemorySource;

constexpr pid_t kBrowserPid = 4242;

// A browser connection that only notes when it is closed.
class FakeConn : public hvx::Conn {
 public:
  explicit FakeConn(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  base::Status Request(const base::Context&, std::string_view, const hvx::JSONWriter*,
                       boost::json::value*) override {
    return base::Fail("fake connection");
  }
  base::Result<std::unique_ptr<hvx::Subscription>> Subscribe(const base::Context&,
                                                             std::string_view) override {
    return base::Fail("fake connection");
  }
  base::Status Close() override {
    on_close_();
    return base::Ok();
  }

 private:
  std::function<void()> on_close_;
};

class MemorySink : public ByteSink {
 public:
  base::Result<std::size_t> Write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return size;
  }
  base::Status End() override {
    ended = true;
    return base::Ok();
  }
  std::string bytes;  // read once the driver has returned, i.e. after the writer's done signal
  bool ended = false;  // End was called
};

// Keeps a MemorySource readable by the test after the splitter, which owns its source, is gone.
class SharedSource : public ByteSource {
 public:
  explicit SharedSource(std::shared_ptr<ByteSource> source) : source_(std::move(source)) {}
  Piece Read(char* buffer, std::size_t size) override { return source_->Read(buffer, size); }

 private:
  std::shared_ptr<ByteSource> source_;
};

// What a stand-in encoder received, filled on its own task.
struct Received {
  std::mutex mu;
  std::vector<ScreencastFrame> frames;
  std::vector<ScreencastFrame> Take() {
    std::lock_guard lock(mu);
    return std::move(frames);
  }
  void Add(ScreencastFrame frame) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
};

using EncodeFunc = decltype(DriverDeps::encode);

// A stand-in encoder whose recording is `recording`, run on a task of its own with the
// frame-record queue and an output queue of one chunk, as the real one runs its recorder.
EncodeFunc encoderRunning(std::function<void(FrameQueue& frames, OutputQueue& chunks)> recording) {
  return [recording](
             const base::Context&, const base::Context&, std::shared_ptr<hvxclient::Holder>,
             const std::string&,
             std::shared_ptr<FrameQueue> frames) -> base::Result<std::shared_ptr<OutputQueue>> {
    auto chunks = std::make_shared<OutputQueue>(1);
    std::thread([recording, frames, chunks] { recording(*frames, *chunks); }).detach();
    return chunks;
  };
}

// Echoes every frame's bytes as one chunk, then "end" once the frame-record queue is closed.
EncodeFunc echoEncoder(std::shared_ptr<Received> received) {
  return encoderRunning([received](FrameQueue& frames, OutputQueue& chunks) {
    while (auto frame = frames.Pop()) {
      chunks.Push(frame->data);
      received->Add(std::move(*frame));
    }
    chunks.Push("end");
    chunks.Close();
  });
}

// Records the outside steps of a run, in the order the driver took them.
class DriverTest : public ::testing::Test {
 protected:
  DriverDeps deps(std::optional<std::string> env_url, bool launch_ok, bool holder_ok,
                  EncodeFunc encode) {
    DriverDeps d;
    if (env_url && !env_url->empty()) d.browser_endpoints = {*env_url};
    d.launch_private_browser = [this, launch_ok]() -> base::Result<PrivateBrowser> {
      events_.push_back("launch");
      if (!launch_ok) return base::Fail("no browser");
      return PrivateBrowser{.ws_url = "ws://private", .pid = kBrowserPid};
    };
    d.kill_browser = [this](pid_t pid) {
      events_.push_back("kill " + std::to_string(pid) + ", context " + contextState());
    };
    d.new_holder = [this, holder_ok](
                       const base::Context& ctx,
                       const std::string& url) -> base::Result<std::shared_ptr<hvxclient::Holder>> {
      events_.push_back("new_holder " + url);
      ctx_ = ctx;
      if (!holder_ok) return base::Fail("dial HVX WebSocket endpoint: refused");
      holder_ = std::make_shared<hvxclient::Holder>(std::make_shared<FakeConn>(
          [this] { events_.push_back("close holder, context " + contextState()); }));
      return holder_;
    };
    d.encode =
        [this, encode](
            const base::Context& ctx, const base::Context& setup,
            std::shared_ptr<hvxclient::Holder> browser, const std::string& url,
            std::shared_ptr<FrameQueue> frames) -> base::Result<std::shared_ptr<OutputQueue>> {
      events_.push_back("encode " + url);
      EXPECT_EQ(browser, holder_);
      EXPECT_EQ(setup.Done(), ctx_->Done());  // the dial's set-up context, one for both
      EXPECT_EQ(setup.Deadline(), ctx_->Deadline());
      if (!encode) return base::Fail("create hidden tab: no");
      return encode(ctx, setup, std::move(browser), url, std::move(frames));
    };
    d.input = std::make_unique<MemorySource>(input_, 1000);
    d.output = output_;
    return d;
  }

  std::string contextState() const {
    if (!ctx_) return "none";
    return ctx_->IsDone() ? "cancelled" : "live";
  }

  std::string input_;
  std::shared_ptr<MemorySink> output_ = std::make_shared<MemorySink>();
  std::vector<std::string> events_;  // the driver's task only
  std::optional<base::Context> ctx_;
  std::shared_ptr<hvxclient::Holder> holder_;
};

TEST_F(DriverTest, FramesFlowInOrderAndBadHeadersAreDropped) {
  const std::string a = FakePNG(640, 480, 5000, 1);
  const std::string b = FakePNG(1920, 1080, 70000, 2);
  const std::string c = FakePNG(0xFFFFFFFFu, 1, 30, 3);
  std::string not_ihdr = FakePNG(9, 9, 300, 4);
  not_ihdr.replace(12, 4, "IDAT");
  const std::string too_short = std::string(kPNGSignature) + "0123456789";
  const std::string truncated = FakePNG(320, 200, 2000, 5).substr(0, 24);
  input_ = "leading junk" + a + not_ihdr + b + too_short + c + truncated;
  auto received = std::make_shared<Received>();

  EXPECT_EQ(RunDriver(deps(std::nullopt, true, true, echoEncoder(received))), 0);

  const auto frames = received->Take();
  const std::vector<std::string> want = {a, b, c, truncated};
  const std::vector<std::pair<double, double>> sizes = {
      {640, 480}, {1920, 1080}, {4294967295.0, 1}, {320, 200}};
  ASSERT_EQ(frames.size(), want.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].data == want[i]) << "frame " << i;
    EXPECT_EQ(frames[i].metadata.deviceWidth, sizes[i].first);
    EXPECT_EQ(frames[i].metadata.deviceHeight, sizes[i].second);
  }
  EXPECT_TRUE(output_->bytes == a + b + c + truncated + "end");
  EXPECT_EQ(events_, (std::vector<std::string>{"launch", "new_holder ws://private",
                                               "encode ws://private", "close holder, context live",
                                               "kill 4242, context cancelled"}));
}

// A private browser on a pipe comes with its connection: nothing is dialled, the encoder gets no
// endpoint, and what the browser took is given up once it has been killed.
TEST_F(DriverTest, BrowserOnAPipeBringsItsConnection) {
  input_ = FakePNG(64, 48, 500, 1);
  auto received = std::make_shared<Received>();
  DriverDeps d = deps(std::nullopt, true, true, echoEncoder(received));
  d.launch_private_browser = [this]() -> base::Result<PrivateBrowser> {
    events_.push_back("launch");
    holder_ = std::make_shared<hvxclient::Holder>(std::make_shared<FakeConn>(
        [this] { events_.push_back("close holder"); }));
    ctx_ = base::Context::Background();
    return PrivateBrowser{.ws_url = "",
                          .pid = kBrowserPid,
                          .connection = holder_,
                          .after_kill = [this] { events_.push_back("after kill"); }};
  };
  auto encode = std::move(d.encode);
  d.encode = [this, encode](const base::Context& ctx, const base::Context& setup,
                            std::shared_ptr<hvxclient::Holder> browser, const std::string& url,
                            std::shared_ptr<FrameQueue> frames) {
    ctx_ = setup;  // no dial made it: the set-up context starts after the launch
    return encode(ctx, setup, std::move(browser), url, std::move(frames));
  };
  EXPECT_EQ(RunDriver(std::move(d)), 0);
  EXPECT_EQ(received->Take().size(), 1u);
  EXPECT_EQ(events_, (std::vector<std::string>{"launch", "encode ", "close holder",
                                               "kill 4242, context cancelled", "after kill"}));
}

// The writer's own result decides too: a finish that cannot complete (the frames of a finished
// file cannot be moved) is a failed write, though every write went through; a video written whole
// is ended at the sink (where a file that held more is cut).
TEST_F(DriverTest, TheWritersResultIsTheRunsStatus) {
  for (const bool finish_fails : {false, true}) {
    SCOPED_TRACE(finish_fails ? "the finish fails" : "the finish succeeds");
    output_ = std::make_shared<MemorySink>();
    input_ = FakePNG(4, 4, 100, 0);
    auto received = std::make_shared<Received>();
    DriverDeps d = deps("ws://given", true, true, echoEncoder(received));
    d.write_chunks = [finish_fails](OutputQueue& chunks, ByteSink& sink, std::optional<double>,
                                    base::Signal done,
                                    std::shared_ptr<base::ByteBudget> budget) -> base::Status {
      while (auto chunk = takeChunk(chunks, budget.get())) {
        QEL_RETURN_IF_ERROR(writeAll(sink, std::get<std::string>(*chunk)));
      }
      done.Close();
      if (finish_fails) return base::Fail("read back output: Input/output error");
      return base::Ok();
    };
    EXPECT_EQ(RunDriver(std::move(d)), finish_fails ? 1 : 0);
    EXPECT_EQ(output_->ended, !finish_fails);
  }
}

TEST_F(DriverTest, InputWithoutImagesClosesTheFrameQueueAtOnce) {
  input_ = "\xFF\xD8\xFF\xE0 a jpeg, not a png \xFF\xD9";
  auto received = std::make_shared<Received>();
  EXPECT_EQ(RunDriver(deps("ws://given", true, true, echoEncoder(received))), 0);
  EXPECT_TRUE(received->Take().empty());
  EXPECT_EQ(output_->bytes, "end");
  EXPECT_EQ(events_, (std::vector<std::string>{"new_holder ws://given", "encode ws://given",
                                               "close holder, context live"}));
}

TEST_F(DriverTest, EncoderThatStopsEarlyDoesNotHoldTheDriver) {
  for (std::uint32_t i = 0; i < 200; ++i) input_ += FakePNG(i + 1, i + 1, 20000, i);
  auto source = std::make_shared<MemorySource>(input_, kPNGReadSize);
  auto received = std::make_shared<Received>();
  // Takes two frames, then fails the way the recorder does: it closes its output and takes no
  // more frames.
  EncodeFunc stops_early = encoderRunning([received](FrameQueue& frames, OutputQueue& chunks) {
    for (int i = 0; i < 2; ++i) received->Add(*frames.Pop());
    chunks.Push("partial video");
    chunks.Close();
  });
  DriverDeps d = deps("ws://given", true, true, stops_early);
  d.input = std::make_unique<SharedSource>(source);

  EXPECT_EQ(RunDriver(std::move(d)), 0);

  EXPECT_EQ(received->Take().size(), 2u);
  EXPECT_EQ(output_->bytes, "partial video");
  // The rest of standard input is left unread: a live producer sees the pipe close at exit.
  EXPECT_LT(source->consumed(), source->size());
  EXPECT_EQ(events_.back(), "close holder, context live");
}

// A recording whose first frame its coder refused (the recorder said why and marked it) made no
// video: status 1, not 0 with an empty output.
TEST_F(DriverTest, ARecordingThatNeverStartedEndsWithStatus1) {
  for (std::uint32_t i = 0; i < 5; ++i) input_ += FakePNG(4, 4, 100, i);
  auto stats = std::make_shared<RunStats>();
  EncodeFunc refuses = encoderRunning([stats](FrameQueue& frames, OutputQueue& chunks) {
    (void)frames.Pop();
    stats->end_said = true;
    stats->start_failed = true;
    chunks.Close();
  });
  DriverDeps d = deps("ws://given", true, true, refuses);
  d.stats = stats;
  EXPECT_EQ(RunDriver(std::move(d)), 1);
  EXPECT_EQ(output_->bytes, "");
}

// The browser's recorder, taken because the coder refused the first frame, failed too: with
// nothing written no route coded the frame (status 1); what it did write is a video (status 0).
class NoRouteCodesTest : public DriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoRouteCodesTest, StatusOneOnlyWhenNothingWasWritten) {
  const bool wrote = GetParam();
  for (std::uint32_t i = 0; i < 5; ++i) input_ += FakePNG(4, 4, 100, i);
  auto stats = std::make_shared<RunStats>();
  EncodeFunc fails = encoderRunning([stats, wrote](FrameQueue& frames, OutputQueue& chunks) {
    (void)frames.Pop();
    if (wrote) chunks.Push("some video");
    stats->end_said = true;
    stats->no_route_codes = true;
    chunks.Close();
  });
  DriverDeps d = deps("ws://given", true, true, fails);
  d.stats = stats;
  EXPECT_EQ(RunDriver(std::move(d)), wrote ? 0 : 1);
  EXPECT_EQ(output_->bytes, wrote ? "some video" : "");
}

INSTANTIATE_TEST_SUITE_P(Written, NoRouteCodesTest, ::testing::Bool());

// Fails every write, the way a full disk does.
class FullDisk : public ByteSink {
 public:
  base::Result<std::size_t> Write(const char*, std::size_t) override {
    writes.fetch_add(1);
    return base::Fail("write: No space left on device");
  }
  std::atomic<int> writes{0};
};

struct FailedWriteCase {
  const char* name;
  int frames_before;  // frames the stand-in encoder takes before its first chunk (whose write
                      // fails)
  // After that: keep taking frames, or take none and close nothing (its output stalls the way the
  // real recorder's does), so that the frame-record queue fills.
  bool keeps_taking;
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

class DriverFailedWriteTest : public DriverTest,
                              public ::testing::WithParamInterface<FailedWriteCase> {};

// After a failed write the driver reads standard input to its end and drops the frames, whether
// the encoder keeps taking frames or has stopped taking them with the frame-record queue full; it
// does not wait for the encoder's end, and the run ends with status 1.
TEST_P(DriverFailedWriteTest, InputIsReadToItsEndAndTheRestDropped) {
  for (std::uint32_t i = 0; i < 200; ++i) input_ += FakePNG(i + 1, 2, 20000, i);
  auto source = std::make_shared<MemorySource>(input_, kPNGReadSize);
  auto sink = std::make_shared<FullDisk>();
  auto received = std::make_shared<Received>();
  const FailedWriteCase c = GetParam();
  base::Signal encoder_may_end;
  EncodeFunc encode =
      encoderRunning([received, c, encoder_may_end](FrameQueue& frames, OutputQueue& chunks) {
        for (int i = 0; i < c.frames_before; ++i) received->Add(*frames.Pop());
        chunks.Push("first");  // the write that fails
        while (c.keeps_taking) {
          auto frame = frames.Pop();
          if (!frame) break;
          chunks.Push(frame->data);
          received->Add(std::move(*frame));
        }
        encoder_may_end.Wait();  // an encoder that never ends must not hold the driver up
        chunks.Close();
      });
  DriverDeps d = deps("ws://given", true, true, encode);
  d.input = std::make_unique<SharedSource>(source);
  d.output = sink;
  d.output_budget = std::make_shared<base::ByteBudget>(1 << 20);
  d.stats = std::make_shared<RunStats>();
  d.failed_write_grace = std::chrono::milliseconds(50);
  const auto stats = d.stats;

  EXPECT_EQ(RunDriver(std::move(d)), 1);
  encoder_may_end.Close();

  EXPECT_EQ(source->consumed(), source->size());
  EXPECT_EQ(sink->writes.load(), 1);
  EXPECT_EQ(stats->frames_read.load(), 200u);  // dropped ones included
  EXPECT_EQ(stats->output_bytes.load(), 0u);
  const auto frames = received->Take();
  EXPECT_LT(frames.size(), 200u);
  EXPECT_GE(frames.size(), static_cast<std::size_t>(c.frames_before));
  if (!c.keeps_taking) {
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(c.frames_before));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].data == FakePNG(i + 1, 2, 20000, i)) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, DriverFailedWriteTest,
                         ::testing::Values(FailedWriteCase{"KeepsTakingFrames", 3, true},
                                           FailedWriteCase{"StopsTakingFrames", 3, false},
                                           FailedWriteCase{"FailsBeforeAnyFrame", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// QEL_CONNECT_TIMEOUT bounds the dial and the encoder's set-up with one deadline, the same for both
// (the stand-ins check that each call sees the dial's set-up context); the recording itself runs
// on a context without one.
TEST_F(DriverTest, DialAndEncoderSetUpShareOneDeadline) {
  input_ = FakePNG(4, 4, 300, 1);
  auto received = std::make_shared<Received>();
  std::optional<base::Clock::time_point> run_deadline, setup_deadline;
  EncodeFunc encode = [&, inner = echoEncoder(received)](
                          const base::Context& ctx, const base::Context& setup,
                          std::shared_ptr<hvxclient::Holder> b, const std::string& url,
                          std::shared_ptr<FrameQueue> frames) {
    run_deadline = ctx.Deadline();
    setup_deadline = setup.Deadline();
    return inner(ctx, setup, std::move(b), url, std::move(frames));
  };
  DriverDeps d = deps(std::nullopt, true, true, encode);
  d.setup_timeout = std::chrono::hours(1);
  const auto before = base::Clock::now();
  EXPECT_EQ(RunDriver(std::move(d)), 0);
  const auto after = base::Clock::now();
  EXPECT_FALSE(run_deadline);
  ASSERT_TRUE(setup_deadline);
  EXPECT_GE(*setup_deadline, before + std::chrono::hours(1));
  EXPECT_LE(*setup_deadline, after + std::chrono::hours(1));
  EXPECT_EQ(received->Take().size(), 1u);
}

// The writer counts out of the output budget what it takes, and closes the budget at its end.
TEST_F(DriverTest, WriterCountsOutputBytesOutOfTheBudget) {
  input_ = FakePNG(4, 4, 3000, 1) + FakePNG(4, 4, 5000, 2);
  auto budget = std::make_shared<base::ByteBudget>(1 << 20);
  auto received = std::make_shared<Received>();
  EncodeFunc counted = [budget, inner = echoEncoder(received)](
                           const base::Context& ctx, const base::Context& setup,
                           std::shared_ptr<hvxclient::Holder> b, const std::string& url,
                           std::shared_ptr<FrameQueue> frames) {
    budget->Add(3000 + 5000 + 3);  // what the echo encoder will produce, counted in up front
    return inner(ctx, setup, std::move(b), url, std::move(frames));
  };
  DriverDeps d = deps("ws://given", true, true, counted);
  d.output_budget = budget;
  d.stats = std::make_shared<RunStats>();
  const auto stats = d.stats;
  EXPECT_EQ(RunDriver(std::move(d)), 0);
  EXPECT_EQ(stats->output_bytes.load(), 8003u);
  EXPECT_EQ(stats->frames_read.load(), 2u);
  EXPECT_EQ(budget->InTransit(), 0u);
}

struct StartupCase {
  const char* name;
  std::optional<std::string> env_url;
  bool launch_ok, holder_ok, encode_ok;
  int status;
  std::vector<std::string> events;
  std::string reported;  // what report_startup_failure was told ("" if nothing)
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class DriverStartupTest : public DriverTest, public ::testing::WithParamInterface<StartupCase> {};

// Each clean-up runs only if its resource was acquired, last acquired first: closing the holder
// (C) sees a live context, killing the browser (A) a cancelled one (B ran in between).
TEST_P(DriverStartupTest, RunsTheRegisteredCleanUpsInReverseOrder) {
  const StartupCase& c = GetParam();
  auto received = std::make_shared<Received>();
  EncodeFunc encode = c.encode_ok ? echoEncoder(received) : nullptr;
  DriverDeps d = deps(c.env_url, c.launch_ok, c.holder_ok, encode);
  std::string reported;
  d.report_startup_failure = [&reported](const std::string& reason) { reported += reason; };
  EXPECT_EQ(RunDriver(std::move(d)), c.status);
  EXPECT_EQ(events_, c.events);
  EXPECT_EQ(reported, c.reported);
  if (c.status != 0) {
    EXPECT_EQ(output_->bytes, "");
  }
}

const std::string kClose = "close holder, context live";
const std::string kKill = "kill 4242, context cancelled";

INSTANTIATE_TEST_SUITE_P(
    Steps, DriverStartupTest,
    ::testing::Values(
        StartupCase{"LaunchFails",
                    std::nullopt,
                    false,
                    true,
                    true,
                    1,
                    {"launch"},
                    "cannot start the browser: no browser"},
        StartupCase{"EmptyUrlCountsAsUnset",
                    "",
                    false,
                    true,
                    true,
                    1,
                    {"launch"},
                    "cannot start the browser: no browser"},
        StartupCase{"HolderFailsAfterLaunch",
                    std::nullopt,
                    true,
                    false,
                    true,
                    1,
                    {"launch", "new_holder ws://private", kKill},
                    "cannot connect to ws://private: dial HVX WebSocket endpoint: refused"},
        StartupCase{"HolderFailsOnGivenEndpoint",
                    "ws://nothing-listens",
                    true,
                    false,
                    true,
                    1,
                    {"new_holder ws://nothing-listens"},
                    "cannot connect to ws://nothing-listens: dial HVX WebSocket endpoint: refused"},
        StartupCase{"EncoderFailsAfterLaunch",
                    std::nullopt,
                    true,
                    true,
                    false,
                    1,
                    {"launch", "new_holder ws://private", "encode ws://private", kClose, kKill},
                    "cannot set up the recording: create hidden tab: no"},
        StartupCase{"EncoderFailsOnGivenEndpoint",
                    "ws://given",
                    true,
                    true,
                    false,
                    1,
                    {"new_holder ws://given", "encode ws://given", kClose},
                    "cannot set up the recording: create hidden tab: no"},
        StartupCase{"NormalEndWithPrivateBrowser",
                    std::nullopt,
                    true,
                    true,
                    true,
                    0,
                    {"launch", "new_holder ws://private", "encode ws://private", kClose, kKill},
                    ""},
        StartupCase{"GivenEndpointTakenVerbatim",
                    " ws://given/x?y ",
                    true,
                    true,
                    true,
                    0,
                    {"new_holder  ws://given/x?y ", "encode  ws://given/x?y ", kClose},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What the main loop says of its end decides whether the run warns of a short video: only an
// encoder that stopped taking frames while images still came counts as a recording that ended
// early.
TEST(PumpFramesTest, SaysHowItEnded) {
  const std::string png = FakePNG(64, 48, 100, 1);
  {
    ImageQueue images(4);
    images.Push(png);
    images.Close();
    FrameQueue frames(4);
    base::Signal done, write_failed;
    EXPECT_EQ(pumpFrames(images, frames, done, write_failed), PumpEnd::kInputEnded);
    EXPECT_EQ(frames.Pop()->data, png);
  }
  {
    ImageQueue images(4);
    images.Push(png);
    images.Push(png);
    images.Push(png);
    FrameQueue frames(1);  // the first frame fills it, and nobody takes frames any more
    base::Signal done, write_failed;
    done.Close();
    EXPECT_EQ(pumpFrames(images, frames, done, write_failed), PumpEnd::kRecordingEnded);
    EXPECT_TRUE(images.Pop().has_value()) << "the rest of the input is left untaken";
  }
  {
    ImageQueue images(4);
    images.Push(png);
    images.Push(png);
    images.Close();
    FrameQueue frames(4);
    base::Signal done, write_failed;
    write_failed.Close();
    std::atomic<std::uint64_t> read{0};
    EXPECT_EQ(pumpFrames(images, frames, done, write_failed, &read), PumpEnd::kWriteFailed);
    EXPECT_EQ(read.load(), 2u);
  }
}

TEST(DriverDepsTest, MissingStepIsAStartupFailure) {
  DriverDeps d = ProcessDriverDeps();
  EXPECT_EQ(RunDriver(std::move(d)), 1);
}

}  // namespace
}  // namespace encoder
