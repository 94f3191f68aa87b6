#include "encoder/recording/recorder.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "encoder/page/base64.h"
#include "encoder/page/recorder_options.h"
#include "encoder/page/recorder_script.h"
#include "encoder/page/testing/fake_conn.h"

namespace encoder {
namespace {

// These tests drive the browser's recorder: the fake page has no VideoEncoder.
EncoderOptions mediaRecorderOptions() {
  EncoderOptions options;
  options.recorder = Recorder::kMediaRecorder;
  return options;
}

using namespace std::chrono_literals;
using testutil::FakeCall;
using testutil::FakeConn;
using testutil::Reply;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8);

std::string B64(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

// The params of a Runtime.bindingCalled event carrying `payload`.
std::string BindingEvent(std::string_view payload, std::string_view name = "sendWebMChunk") {
  boost::json::object params{{"name", name}, {"payload", payload}, {"executionContextId", 1}};
  return boost::json::serialize(params);
}

std::string Message(std::string_view bytes, bool done) {
  return R"({"data":")" + B64(bytes) + R"(","done":)" + (done ? "true" : "false") + "}";
}

ScreencastFrame Frame(std::string data, double width = 320, double height = 240) {
  ScreencastFrame frame;
  frame.data = std::move(data);
  frame.metadata.deviceWidth = width;
  frame.metadata.deviceHeight = height;
  return frame;
}

bool IsAddFrame(const FakeCall& call) {
  return call.method == "Runtime.callFunctionOn" &&
         call.params.find(kAddFrameFunction) != std::string::npos;
}
bool IsCallOf(const FakeCall& call, std::string_view function) {
  return call.method == "Runtime.callFunctionOn" && call.params.find(function) != std::string::npos;
}
bool IsStop(const FakeCall& call) {
  return call.method == "Runtime.callFunctionOn" &&
         call.params.find(kStopFunction) != std::string::npos;
}

// A recording against two in-process connections. The page answers the script's evaluation with
// the controller "ctl", every frame call with undefined, and runs `on_frame`/`on_stop` (which may
// emit binding events) when it gets a frame or the stop request.
class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    page_conn_->SetHandler([this](const FakeCall& call) -> Reply {
      if (call.method == "Runtime.evaluate") {
        if (init_error_) return base::Fail(*init_error_);
        return boost::json::parse(R"({"result":{"type":"object","objectId":"ctl"}})");
      }
      if (IsAddFrame(call)) {
        const int n = frames_seen_++;
        if (on_frame_) {
          // An error, or a value of the page's own (the frame feed's status), is the reply.
          if (auto r = on_frame_(n, call); !r || !r->is_null()) return r;
        }
      }
      if (IsCallOf(call, kProbeFunction)) {
        return boost::json::parse(R"({"result":{"type":"string","value":""}})");
      }
      if (IsCallOf(call, kDrainedFunction) && on_drained_) return on_drained_(call);
      if (IsStop(call) && on_stop_) return on_stop_(call);
      return boost::json::parse(R"({"result":{"type":"undefined"}})");
    });
  }

  void Start() {
    auto bindings = page_->Client.Runtime.BindingCalled(ctx_);
    ASSERT_TRUE(bindings.has_value());
    recorder_ = std::thread(runRecorder, ctx_, browser_, "tab-1", page_, "sendWebMChunk", frames_,
                            std::move(*bindings), chunks_, options_, nullptr);
  }

  // All chunks until the output-chunk queue closes.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto chunk = chunks_->Pop()) out.push_back(std::get<std::string>(std::move(*chunk)));
    return out;
  }

  void Finish() {
    if (recorder_.joinable()) recorder_.join();
  }

  ~RecorderTest() override {
    cancel_();
    frames_->Close();
    Finish();
  }

  // With on_frame_ failing the second frame call (one call at a time): the recording stops, the
  // final chunks come out, the script is released, and no frame goes in after it.
  void ExpectTheSecondFrameCallEndsTheRecording() {
    on_stop_ = [this](const FakeCall&) -> Reply {
      page_conn_->Emit(BindingEvent(Message("tail", true)));
      return boost::json::value();
    };
    Start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
    EXPECT_EQ(Drain(), std::vector<std::string>{"tail"});
    Finish();
    EXPECT_EQ(frames_seen_, 2);
    EXPECT_EQ(PageMethods(), (std::vector<std::string>{
                                 "subscribe Runtime.bindingCalled", "Runtime.evaluate",
                                 "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                 "Runtime.callFunctionOn", "Runtime.releaseObject", "close"}));
  }

  std::vector<std::string> PageMethods() {
    std::vector<std::string> methods;
    for (const auto& entry : page_conn_->Log()) {
      methods.push_back(entry);
    }
    return methods;
  }

  base::CancelableContext cancelable_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cancelable_.ctx;
  base::CancelFunc cancel_ = cancelable_.cancel;
  std::shared_ptr<FakeConn> browser_conn_ = std::make_shared<FakeConn>();
  std::shared_ptr<FakeConn> page_conn_ = std::make_shared<FakeConn>();
  std::shared_ptr<hvxclient::Holder> browser_ = std::make_shared<hvxclient::Holder>(browser_conn_);
  std::shared_ptr<hvxclient::Holder> page_ = std::make_shared<hvxclient::Holder>(page_conn_);
  std::shared_ptr<FrameQueue> frames_ = std::make_shared<FrameQueue>(10);
  std::shared_ptr<OutputQueue> chunks_ = std::make_shared<OutputQueue>(1);
  EncoderOptions options_ = mediaRecorderOptions();
  std::optional<base::Error> init_error_;
  std::atomic<int> frames_seen_{0};
  std::function<Reply(int, const FakeCall&)> on_frame_;
  std::function<Reply(const FakeCall&)> on_stop_;
  std::function<Reply(const FakeCall&)> on_drained_;
  std::thread recorder_;
};

TEST_F(RecorderTest, NoFramesMeansNoScriptAndAnEmptyOutput) {
  Start();
  frames_->Close();
  EXPECT_TRUE(Drain().empty());
  Finish();
  EXPECT_EQ(PageMethods(), (std::vector<std::string>{"subscribe Runtime.bindingCalled", "close"}));
  EXPECT_EQ(browser_conn_->Log(), std::vector<std::string>{"Target.closeTarget"});
  EXPECT_EQ(boost::json::parse(browser_conn_->Calls()[0].params),
            boost::json::parse(R"({"targetId":"tab-1"})"));
}

TEST_F(RecorderTest, FeedsFramesAndPassesChunksOnInOrder) {
  on_frame_ = [this](int n, const FakeCall&) -> Reply {
    if (n == 1) {
      page_conn_->Emit(BindingEvent(Message("first", false)));
      page_conn_->Emit(BindingEvent(Message("not ours", false), "otherBinding"));
      page_conn_->Emit(BindingEvent(R"({"data":"","done":false})"));  // nothing to pass on
      page_conn_->Emit(BindingEvent(R"({"DATA":")" + B64("second") +
                                    R"(","Extra":{"done":true},"DONE":false})"));
    }
    return boost::json::value();
  };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("last", true)));
    page_conn_->Emit(BindingEvent(Message("after done", false)));
    return boost::json::parse(R"({"result":{"type":"undefined"}})");
  };
  Start();
  const std::string png = kPNG + "x";
  const std::string jpeg = "\xff\xd8\xff\xe0 a jpeg";
  ASSERT_TRUE(frames_->Push(Frame(png, 640.9, 480)));
  ASSERT_TRUE(frames_->Push(Frame(kPNG, 1000, 1000)));  // only the signature: not a PNG
  ASSERT_TRUE(frames_->Push(Frame(jpeg)));
  frames_->Close();
  EXPECT_EQ(Drain(), (std::vector<std::string>{"first", "second", "last"}));
  Finish();

  const auto calls = page_conn_->Calls();
  ASSERT_EQ(calls.size(), 6u);
  // The script is made for the first frame's size, fractions dropped.
  EXPECT_EQ(calls[0].method, "Runtime.evaluate");
  std::string script;
  ASSERT_TRUE(renderRecorderScript({.BindingName = "sendWebMChunk",
                                    .ChunkInterval = 1000,
                                    .Width = 640,
                                    .Height = 480,
                                    .RecorderOptions = recorderOptionsJSON({}, 640, 480)},
                                   script));
  EXPECT_EQ(boost::json::parse(calls[0].params).at("expression").as_string(), script);
  // Each frame call: the data URL between two double quotes, written as it is.
  const std::string want_urls[] = {"data:image/png;base64," + B64(png),
                                   "data:image/jpeg;base64," + B64(kPNG),
                                   "data:image/jpeg;base64," + B64(jpeg)};
  for (int i = 0; i < 3; ++i) {
    // Calls in the window may reach the page in any order; each carries its frame's index.
    std::string params;
    for (int c = 1; c <= 3; ++c) {
      if (calls[c].params.find(R"("},{"value":)" + std::to_string(i) + "}]") != std::string::npos) {
        params = calls[c].params;
      }
    }
    EXPECT_NE(params.find(R"("arguments":[{"value":")" + want_urls[i] + R"("},{"value":)" +
                          std::to_string(i) + "}]"),
              std::string::npos)
        << params;
    auto p = boost::json::parse(params).as_object();
    EXPECT_EQ(p.at("functionDeclaration").as_string(), kAddFrameFunction);
    EXPECT_EQ(p.at("objectId").as_string(), "ctl");
    EXPECT_EQ(p.at("awaitPromise"), boost::json::value(true));
  }
  auto stop = boost::json::parse(calls[4].params).as_object();
  EXPECT_EQ(stop.at("functionDeclaration").as_string(), kStopFunction);
  EXPECT_EQ(stop.at("objectId").as_string(), "ctl");
  EXPECT_FALSE(stop.contains("arguments"));
  EXPECT_EQ(calls[5].method, "Runtime.releaseObject");
  EXPECT_EQ(boost::json::parse(calls[5].params), boost::json::parse(R"({"objectId":"ctl"})"));
  EXPECT_EQ(page_conn_->Log().back(), "close");
  EXPECT_EQ(browser_conn_->Log(), std::vector<std::string>{"Target.closeTarget"});
}

TEST_F(RecorderTest, FailedInitEndsRecordingWithoutStopOrRelease) {
  init_error_ = base::Error("no page");
  Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  EXPECT_TRUE(Drain().empty());
  Finish();
  EXPECT_EQ(PageMethods(), (std::vector<std::string>{"subscribe Runtime.bindingCalled",
                                                     "Runtime.evaluate", "close"}));
  EXPECT_EQ(browser_conn_->Log(), std::vector<std::string>{"Target.closeTarget"});
  // No frame is taken after the failure.
  std::optional<ScreencastFrame> left;
  EXPECT_EQ(frames_->TryPop(left), FrameQueue::TryStatus::kDone);
  EXPECT_EQ(frames_->TryPop(left), FrameQueue::TryStatus::kDone);
}

TEST_F(RecorderTest, FailedFrameCallStopsAndReleases) {
  options_.frame_window = 1;  // one call at a time: the exact order of calls
  on_frame_ = [](int n, const FakeCall&) -> Reply {
    if (n == 1) return base::Fail("page gone");
    return boost::json::value();
  };
  ExpectTheSecondFrameCallEndsTheRecording();
}

// A frame call whose reply never comes ends the recording once the bound has passed, as a failed
// one does: stop, the final chunks, the release.
TEST_F(RecorderTest, FrameCallWithNoReplyEndsAtTheBound) {
  options_.frame_window = 1;  // one call at a time: the exact order of calls
  options_.frame_call_timeout = std::chrono::milliseconds(200);
  on_frame_ = [](int n, const FakeCall& call) -> Reply {
    if (n == 0) return boost::json::value();
    (void)base::Select(base::Done(call.ctx));  // the browser never answers
    return base::Fail(*call.ctx.Err());
  };
  ExpectTheSecondFrameCallEndsTheRecording();
}

class BadPayloadTest : public RecorderTest, public testing::WithParamInterface<const char*> {};

TEST_P(BadPayloadTest, EndsTheOutputAtOnce) {
  on_frame_ = [this](int n, const FakeCall&) -> Reply {
    if (n == 0) {
      page_conn_->Emit(BindingEvent(Message("good", false)));
      page_conn_->Emit(BindingEvent(GetParam()));
      page_conn_->Emit(BindingEvent(Message("lost", false)));
    }
    return boost::json::value();
  };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("lost too", true)));
    return boost::json::value();
  };
  Start();
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  EXPECT_EQ(Drain(), std::vector<std::string>{"good"});
  frames_->Close();
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Payloads, BadPayloadTest,
                         testing::Values("not json", R"({"data":"QUJD!"})", R"({"data":"QQ"})",
                                         R"({"done":1})", R"({"data":"QUJD"} trailing)"));

TEST_F(RecorderTest, DoneWithDataPassesTheDataThenEnds) {
  on_frame_ = [this](int, const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("all of it", true)));
    return boost::json::value();
  };
  Start();
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  EXPECT_EQ(Drain(), std::vector<std::string>{"all of it"});
  frames_->Close();
  Finish();
}

TEST_F(RecorderTest, StopFailureStillWaitsForTheFinalChunks) {
  on_stop_ = [this](const FakeCall&) -> Reply {
    std::thread([conn = page_conn_] {
      std::this_thread::sleep_for(300ms);  // the page's last chunk comes after the failed call
      conn->Emit(BindingEvent(Message("late", true)));
    }).detach();
    return base::Fail("stop refused");
  };
  Start();
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  frames_->Close();
  EXPECT_EQ(Drain(), std::vector<std::string>{"late"});
  Finish();
  EXPECT_EQ(PageMethods().end()[-2], "Runtime.releaseObject");
}

TEST_F(RecorderTest, GivesUpOnFinalChunksAfterFiveSeconds) {
  Start();
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  const auto start = std::chrono::steady_clock::now();
  frames_->Close();
  EXPECT_TRUE(Drain().empty());  // the clean-up stops the decoder, which closes the output
  Finish();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_EQ(PageMethods().end()[-2], "Runtime.releaseObject");
  EXPECT_EQ(browser_conn_->Log(), std::vector<std::string>{"Target.closeTarget"});
}

TEST_F(RecorderTest, StopWorksAfterTheContextIsCancelled) {
  std::optional<base::Clock::time_point> stop_deadline;
  bool stop_ctx_done = true;
  on_stop_ = [&](const FakeCall& call) -> Reply {
    stop_deadline = call.ctx.Deadline();
    stop_ctx_done = call.ctx.IsDone();
    page_conn_->Emit(BindingEvent(Message("last", true)));
    return boost::json::value();
  };
  base::Signal first_frame_in;
  on_frame_ = [&](int, const FakeCall&) -> Reply {
    first_frame_in.Close();
    return boost::json::value();
  };
  Start();
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  first_frame_in.Wait();
  cancel_();  // the driver's context ends with no frame pending
  Drain();
  Finish();
  EXPECT_EQ(frames_seen_, 1);
  EXPECT_FALSE(stop_ctx_done);
  ASSERT_TRUE(stop_deadline.has_value());  // 5 s of its own
  EXPECT_LE(*stop_deadline, base::Clock::now() + 5s);
  EXPECT_GT(*stop_deadline, base::Clock::now() + 4s);
  const auto calls = page_conn_->Calls();
  EXPECT_EQ(calls.back().method, "Runtime.releaseObject");
  EXPECT_FALSE(calls.back().ctx.IsDone());
  EXPECT_FALSE(calls.back().ctx.Deadline().has_value());
}

TEST_F(RecorderTest, WithAFrameRateFramesReachThePageOnSchedule) {
  options_.frame_rate = 50;  // 20 ms a frame
  std::vector<base::Clock::time_point> arrived(8);
  on_frame_ = [&](int n, const FakeCall&) -> Reply {
    arrived[n] = base::Clock::now();
    return boost::json::value();
  };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("last", true)));
    return boost::json::value();
  };
  Start();
  // Every frame is there before the first goes, so only the pacing spaces them.
  const auto queued = base::Clock::now();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  frames_->Close();
  EXPECT_EQ(Drain(), std::vector<std::string>{"last"});
  Finish();
  ASSERT_EQ(frames_seen_, 8);
  for (int i = 1; i < 8; ++i) EXPECT_GE(arrived[i] - queued, i * 20ms) << "frame " << i;
}

TEST_F(RecorderTest, CancellingTheContextEndsAWaitForTheNextFrame) {
  options_.frame_rate = 0.01;  // the second frame would be due after 100 s
  base::Signal first_frame_in;
  on_frame_ = [&](int, const FakeCall&) -> Reply {
    first_frame_in.Close();
    return boost::json::value();
  };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("last", true)));
    return boost::json::value();
  };
  Start();
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "x")));
  ASSERT_TRUE(frames_->Push(Frame(kPNG + "y")));
  first_frame_in.Wait();
  const auto cancelled = base::Clock::now();
  cancel_();
  Drain();  // the binding events end with the context, so "last" may or may not come
  Finish();
  EXPECT_LT(base::Clock::now() - cancelled, 10s);
  EXPECT_EQ(frames_seen_, 1);
  EXPECT_EQ(page_conn_->Calls().back().method, "Runtime.releaseObject");
}

// GET `url` ("http://127.0.0.1:<port>/…") as the page would; nullopt unless it answers 200.
std::optional<std::string> Fetch(const std::string& url) {
  namespace http = boost::beast::http;
  namespace net = boost::asio;
  const std::size_t host_at = url.find("//") + 2;
  const std::size_t path_at = url.find('/', host_at);
  const std::string host = url.substr(host_at, path_at - host_at);
  const auto port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
  try {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
    http::request<http::empty_body> request(http::verb::get, url.substr(path_at), 11);
    request.set(http::field::host, host);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result() != http::status::ok) return std::nullopt;
    return response.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A page on the frame feed route that keeps to the real page's rules: it fetches feed frames,
// decodes data URLs, and once told to fail the fetch of one frame it sets that frame and every
// later feed frame aside; its status reports the failure `report_delay` calls late, as a page
// whose fetch fails after the call has returned would.
class FeedPage {
 public:
  FeedPage(std::optional<std::int64_t> fail_at, int report_delay)
      : fail_at_(fail_at), report_delay_(report_delay) {}

  Reply OnFrame(const FakeCall& call) {
    std::lock_guard lock(mu_);
    const auto args = boost::json::parse(call.params).at("arguments").as_array();
    const std::string source(args.at(0).at("value").as_string());
    std::optional<std::int64_t> index;
    if (args.size() > 1) index = args.at(1).at("value").to_number<std::int64_t>();
    calls_.push_back({source.starts_with("http://"), index});
    if (source.starts_with("http://")) {
      if (failed_at_ >= 0 && *index >= failed_at_) {
        // set aside
      } else if (fail_at_ && *index == *fail_at_) {
        failed_at_ = *index;
        report_after_ = static_cast<int>(calls_.size()) + report_delay_;
      } else if (auto bytes = Fetch(source)) {
        drawn_.push_back(*bytes);
        settled_ = *index + 1;
        urls_.push_back(source);
      } else {
        ADD_FAILURE() << "the feed did not serve frame " << *index;
      }
    } else {
      std::string bytes;
      EXPECT_TRUE(AppendBase64Decoded(source.substr(source.find(',') + 1), bytes));
      drawn_.push_back(bytes);
      if (index) settled_ = *index + 1;
    }
    return Status();
  }
  Reply OnDrained() {
    std::lock_guard lock(mu_);
    report_after_ = 0;
    shown_settled_ = settled_;
    return Status();
  }

  struct Call {
    bool url;
    std::optional<std::int64_t> index;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> drawn() {
    std::lock_guard lock(mu_);
    return drawn_;
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  Reply Status() {
    const bool report = failed_at_ >= 0 && static_cast<int>(calls_.size()) >= report_after_;
    // Like the real page, which draws a frame after its call has returned, it reports a frame
    // settled one call late.
    const std::int64_t settled = shown_settled_;
    shown_settled_ = settled_;
    const std::string text = std::to_string(settled) + "/" +
                             std::to_string(report ? failed_at_ : -1) +
                             (report ? "/Failed to fetch" : "/");
    return boost::json::value{{"result", {{"type", "string"}, {"value", text}}}};
  }

  std::mutex mu_;
  std::optional<std::int64_t> fail_at_;
  int report_delay_;
  std::int64_t failed_at_ = -1;
  int report_after_ = 0;
  std::int64_t settled_ = 0;
  std::int64_t shown_settled_ = 0;
  std::vector<Call> calls_;
  std::vector<std::string> drawn_;
  std::vector<std::string> urls_;
};

std::vector<std::string> FeedFrames(int n) {
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i) frames.push_back(kPNG + "frame " + std::to_string(i));
  return frames;
}

TEST_F(RecorderTest, FeedRouteServesEachFrameOnceAndClosesWithTheRecording) {
  options_.frame_window = 1;  // FeedPage draws in the order calls come
  options_.frame_route = FrameRoute::kHttp;
  FeedPage page(std::nullopt, 0);
  on_frame_ = [&page](int, const FakeCall& call) { return page.OnFrame(call); };
  on_drained_ = [&page](const FakeCall&) { return page.OnDrained(); };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("last", true)));
    return boost::json::parse(R"({"result":{"type":"undefined"}})");
  };
  Start();
  const auto frames = FeedFrames(5);
  for (const auto& f : frames) ASSERT_TRUE(frames_->Push(Frame(f)));
  frames_->Close();
  EXPECT_EQ(Drain(), std::vector<std::string>{"last"});
  Finish();
  EXPECT_EQ(page.drawn(), frames);
  for (const auto& call : page.calls()) EXPECT_TRUE(call.url);
  ASSERT_EQ(page.urls().size(), 5u);
  // Taken once, and the listener is gone with the recording.
  EXPECT_EQ(Fetch(page.urls()[4]), std::nullopt);
  // The probe, the frames, the wait for the page to draw them, then stop.
  int probes = 0, drains = 0;
  for (const auto& call : page_conn_->Calls()) {
    probes += IsCallOf(call, kProbeFunction);
    drains += IsCallOf(call, kDrainedFunction);
  }
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(drains, 1);
}

// A fetch that fails mid-run: the failed frame and every later one go again as data URLs, in
// order, and no frame is lost, whether the page reports it in that frame's reply or a later one.
class FeedFailureTest : public RecorderTest, public testing::WithParamInterface<int> {};

TEST_P(FeedFailureTest, SendsTheRestAsDataURLsInOrder) {
  options_.frame_window = 1;  // one call at a time: the exact order of calls
  options_.frame_route = FrameRoute::kHttp;
  FeedPage page(2, GetParam());
  on_frame_ = [&page](int, const FakeCall& call) { return page.OnFrame(call); };
  on_drained_ = [&page](const FakeCall&) { return page.OnDrained(); };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("last", true)));
    return boost::json::parse(R"({"result":{"type":"undefined"}})");
  };
  Start();
  const auto frames = FeedFrames(7);
  for (const auto& f : frames) ASSERT_TRUE(frames_->Push(Frame(f)));
  frames_->Close();
  EXPECT_EQ(Drain(), std::vector<std::string>{"last"});
  Finish();
  EXPECT_EQ(page.drawn(), frames);
  // URLs up to the report; then the frames set aside again as data URLs; then the rest, each
  // with its index.
  const auto calls = page.calls();
  const int reported = 2 + GetParam();  // the frame whose call brought the failure back
  std::vector<std::string> want, got;
  for (int i = 0; i <= reported; ++i) want.push_back("url " + std::to_string(i));
  for (int i = 2; i <= reported; ++i) want.push_back("data " + std::to_string(i));
  for (int i = reported + 1; i < 7; ++i) want.push_back("data " + std::to_string(i));
  for (const auto& call : calls) {
    got.push_back(std::string(call.url ? "url" : "data") +
                  (call.index ? " " + std::to_string(*call.index) : ""));
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(ReportDelay, FeedFailureTest, testing::Values(0, 1, 3));

}  // namespace
}  // namespace encoder

namespace encoder {
namespace {

// With the output budget full, no frame goes to the page until the writer counts bytes out; the
// chunks keep being collected meanwhile, and every frame goes in once there is room.
TEST_F(RecorderTest, FullOutputBudgetHoldsTheNextFrameBack) {
  options_.frame_window = 1;  // one call at a time: the exact order of calls
  options_.output_budget = std::make_shared<base::ByteBudget>(10);
  options_.stats = std::make_shared<RunStats>();
  on_frame_ = [this](int n, const FakeCall&) -> Reply {
    if (n == 0) {
      page_conn_->Emit(BindingEvent(Message("0123456789AB", false)));  // 12 bytes: over the limit
      page_conn_->Emit(BindingEvent(Message("C", false)));
      // The call ends once its chunks are counted in, as when they come before its reply.
      while (options_.output_budget->InTransit() < 12) std::this_thread::yield();
    }
    return boost::json::value();
  };
  on_stop_ = [this](const FakeCall&) -> Reply {
    page_conn_->Emit(BindingEvent(Message("end", true)));
    return boost::json::parse(R"({"result":{"type":"undefined"}})");
  };
  Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames_->Push(Frame(kPNG + std::to_string(i))));
  frames_->Close();
  EXPECT_EQ(std::get<std::string>(chunks_->Pop().value()), "0123456789AB");
  EXPECT_EQ(std::get<std::string>(chunks_->Pop().value()), "C");
  EXPECT_EQ(options_.output_budget->InTransit(), 13u);
  // Nothing can show that a wait goes on but its lasting a while: 200 ms without a frame call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(frames_seen_.load(), 1);
  EXPECT_EQ(options_.stats->frames_recorded.load(), 1u);
  options_.output_budget->Release(13);
  EXPECT_EQ(Drain(), std::vector<std::string>{"end"});
  Finish();
  EXPECT_EQ(frames_seen_.load(), 3);
  EXPECT_EQ(options_.stats->frames_recorded.load(), 3u);
}

}  // namespace
}  // namespace encoder
