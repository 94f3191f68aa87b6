// The window of frame calls against an in-process page: answers in any order, a failure in the
// middle of the window, a feed fetch that fails while frames after it are on their way, and a
// page that never answers, which sees no more than the window.
#include "encoder/recording/frame_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/select.h"
#include "encoder/input/pixels/raw_frame.h"
#include "encoder/input/pixels/testing/png_writer.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/frame_feed/frame_feed.h"
#include "encoder/page/recorder_script.h"
#include "encoder/page/testing/fake_conn.h"

namespace encoder {
namespace {

using testutil::FakeCall;
using testutil::FakeConn;
using testutil::Reply;

// The index a frame call carries, its second argument.
std::int64_t IndexOf(const FakeCall& call) {
  const auto args = boost::json::parse(call.params).at("arguments").as_array();
  return args.at(1).at("value").to_number<std::int64_t>();
}

Reply Undefined() { return boost::json::parse(R"({"result":{"type":"undefined"}})"); }

// The page's status, "<next>/<failed_at>/<why>", and a string reply.
std::string PageStatus(std::int64_t next, std::int64_t failed_at) {
  return std::to_string(next) + "/" + std::to_string(failed_at) +
         (failed_at >= 0 ? "/Failed to fetch" : "/");
}
Reply Value(const std::string& text) {
  return boost::json::value{{"result", {{"type", "string"}, {"value", text}}}};
}

class FrameDeliveryTest : public testing::Test {
 protected:
  FrameDelivery& Delivery(std::size_t frames, std::size_t bytes) {
    delivery_.emplace(*page_, nullptr, std::chrono::seconds(10), true, frames, bytes);
    (void)delivery_->Probe(ctx_, "ctl");
    return *delivery_;
  }
  ~FrameDeliveryTest() override {
    cancel_();
    delivery_.reset();
  }

  base::CancelableContext cancelable_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cancelable_.ctx;
  base::CancelFunc cancel_ = cancelable_.cancel;
  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
  std::shared_ptr<hvxclient::Holder> page_ = std::make_shared<hvxclient::Holder>(conn_);
  std::optional<FrameDelivery> delivery_;
};

// The page holds the calls back and answers each group of four frames (0-3, 4-7, ...) once all
// four are there, in reverse order.
TEST_F(FrameDeliveryTest, AnswersInAnyOrderStillSendEveryFrameOnceWithItsIndex) {
  constexpr int kFrames = 24;
  constexpr int kGroup = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> arrived, answered;
  std::deque<std::int64_t> turns;  // the order of the answers, as groups complete
  conn_->SetHandler([&](const FakeCall& call) -> Reply {
    if (call.params.find(kAddFrameFunction) == std::string::npos) return Undefined();
    const std::int64_t index = IndexOf(call);
    std::unique_lock lock(mu);
    arrived.push_back(index);
    const std::int64_t first = index - index % kGroup;
    if (std::ranges::all_of(std::views::iota(first, first + kGroup), [&](std::int64_t i) {
          return std::ranges::find(arrived, i) != arrived.end();
        })) {
      for (std::int64_t i = first + kGroup - 1; i >= first; --i) turns.push_back(i);
      cv.notify_all();
    }
    cv.wait(lock, [&] { return !turns.empty() && turns.front() == index; });
    turns.pop_front();
    answered.push_back(index);
    cv.notify_all();
    return Undefined();
  });
  FrameDelivery& delivery = Delivery(8, 32 << 20);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(delivery.Send(ctx_, "frame " + std::to_string(i))) << i;
  }
  ASSERT_TRUE(delivery.Drain(ctx_));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::set<std::int64_t>(arrived.begin(), arrived.end()).size(), std::size_t{kFrames});
  EXPECT_EQ(arrived.size(), std::size_t{kFrames});
  // The answers really came out of order: the first is the fourth frame's.
  ASSERT_EQ(answered.size(), std::size_t{kFrames});
  EXPECT_FALSE(std::is_sorted(answered.begin(), answered.end()));
}

// A call that fails while others are on their way ends the sending as a failed call always did:
// the failure, naming its frame, is said once; no frame goes after the window it was in. The
// page answers in the order of the frames, as one that takes them by index does.
TEST_F(FrameDeliveryTest, AFailedCallInTheWindowNamesItsFrameAndEndsTheSending) {
  constexpr std::int64_t kFailing = 5;
  constexpr std::size_t kWindow = 4;
  // Calls are answered in index order: each waits for the one before it, or for its own end (a
  // call ended before it reached the page never answers, and the ones after it must not wait).
  // Shared with the handler, whose calls may still run as the delivery ends after this body.
  const auto turn = std::make_shared<std::vector<base::Signal>>(128);
  (*turn)[0].Close();
  conn_->SetHandler([turn](const FakeCall& call) -> Reply {
    if (call.params.find(kAddFrameFunction) == std::string::npos) return Undefined();
    const std::int64_t index = IndexOf(call);
    if (index < 0 || index + 1 >= static_cast<std::int64_t>(turn->size())) {
      return base::Fail("beyond the test's frames");
    }
    base::Select(base::Fired((*turn)[index]), base::Done(call.ctx));
    (*turn)[index + 1].Close();
    if (index == kFailing) return base::Fail("page gone");
    return Undefined();
  });
  FrameDelivery& delivery = Delivery(kWindow, 32 << 20);
  testing::internal::CaptureStderr();
  int sent = 0;
  while (sent < 100 && !delivery.CallFailed().Fired() && delivery.Send(ctx_, "frame")) ++sent;
  EXPECT_FALSE(delivery.Drain(ctx_));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(delivery.Failed());
  EXPECT_LE(sent, kFailing + static_cast<int>(kWindow));
  EXPECT_NE(log.find("webm recorder: failed to send frame: frame 5: "), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to send frame", log.find("failed to send frame") + 1),
            std::string::npos)
      << log;
  // Nothing more goes out after the failure.
  const std::size_t calls = conn_->Calls().size();
  EXPECT_FALSE(delivery.Send(ctx_, "late"));
  EXPECT_EQ(conn_->Calls().size(), calls);
}

// A page on the feed route that keeps to the real page's rules with a window: frames are taken by
// index whatever order the calls come in; once the fetch of frame `fail_at` fails, that frame and
// every later feed frame are set aside, and the status says so, in whichever later answer.
class WindowedFeedPage {
 public:
  explicit WindowedFeedPage(std::int64_t fail_at) : fail_at_(fail_at) {}

  Reply OnCall(const FakeCall& call) {
    std::lock_guard lock(mu_);
    if (call.params.find(kProbeFunction) != std::string::npos) return Value("");
    if (call.params.find(kDrainedFunction) != std::string::npos) return Value(Status());
    if (call.params.find(kAddFrameFunction) == std::string::npos) return Undefined();
    const auto args = boost::json::parse(call.params).at("arguments").as_array();
    const bool url = args.at(0).at("value").as_string().starts_with("http://");
    const std::int64_t index = IndexOf(call);
    data_urls_ += !url;
    if (!(url && failed_at_ >= 0 && index >= failed_at_) && index >= next_) {
      waiting_.emplace(index, url);
    }
    while (waiting_.contains(next_)) {
      const bool from_feed = waiting_[next_];
      if (from_feed && next_ == fail_at_) {
        failed_at_ = next_;
        std::erase_if(waiting_, [&](const auto& e) { return e.second && e.first >= failed_at_; });
        break;
      }
      waiting_.erase(next_);
      taken_.push_back(next_++);
    }
    return Value(Status());
  }
  std::vector<std::int64_t> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  int data_urls() {
    std::lock_guard lock(mu_);
    return data_urls_;
  }

 private:
  std::string Status() const { return PageStatus(next_, failed_at_); }

  std::mutex mu_;
  const std::int64_t fail_at_;
  std::int64_t failed_at_ = -1;
  std::int64_t next_ = 0;
  std::map<std::int64_t, bool> waiting_;  // index -> came as a feed URL
  std::vector<std::int64_t> taken_;
  int data_urls_ = 0;
};

class FeedFailureInTheWindowTest : public FrameDeliveryTest,
                                   public testing::WithParamInterface<std::int64_t> {};

// The failed frame and every later one go again as data URLs: each frame is taken once, in order.
TEST_P(FeedFailureInTheWindowTest, EveryFrameIsTakenOnceInOrder) {
  constexpr int kFrames = 40;
  WindowedFeedPage page(GetParam());
  conn_->SetHandler([&page](const FakeCall& call) { return page.OnCall(call); });
  auto feed = frame_feed::FrameFeed::Start();
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  delivery_.emplace(*page_, std::move(*feed), std::chrono::seconds(10), true, 16, 32 << 20);
  ASSERT_TRUE(delivery_->Probe(ctx_, "ctl"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(delivery_->Send(ctx_, "frame")) << i;
  ASSERT_TRUE(delivery_->Drain(ctx_));
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::int64_t> all(kFrames);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(page.taken(), all);
  EXPECT_GE(page.data_urls(), kFrames - GetParam());
  EXPECT_NE(log.find("the page failed to fetch frame " + std::to_string(GetParam())),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(FailAt, FeedFailureInTheWindowTest, testing::Values(0, 10, 39));

struct WindowCase {
  const char* name;
  std::size_t frames;
  std::size_t bytes;
  std::size_t frame_size;
  std::size_t in_flight;  // what a page that never answers sees
};

class WindowBoundTest : public FrameDeliveryTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(WindowBoundTest, APageThatNeverAnswersSeesAtMostTheWindow) {
  const WindowCase& c = GetParam();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t seen = 0;
  conn_->SetHandler([&](const FakeCall& call) -> Reply {
    if (call.params.find(kAddFrameFunction) == std::string::npos) return Undefined();
    {
      std::lock_guard lock(mu);
      ++seen;
      cv.notify_all();
    }
    (void)base::Select(base::Done(call.ctx));  // no answer, ever
    return base::Fail(*call.ctx.Err());
  });
  FrameDelivery& delivery = Delivery(c.frames, c.bytes);
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) {
      if (!delivery.Send(ctx_, std::string(c.frame_size, 'x'))) return;
    }
    ADD_FAILURE() << "every frame went out to a page that answers none";
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= c.in_flight; });
  }
  // Nothing can show that no more come but a while without them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.in_flight);
  }
  cancel_();
  sender.join();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, WindowBoundTest,
    testing::Values(WindowCase{"count", 8, 32 << 20, 100, 8}, WindowCase{"bytes", 8, 250, 100, 2},
                    WindowCase{"one_frame_over_the_bytes_goes_alone", 8, 50, 100, 1},
                    WindowCase{"one_at_a_time", 1, 32 << 20, 100, 1}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// A coder page that pulls: on the pull call it asks the feed for each frame in turn, as the real
// page does ("<prefix><index>?done=<next>", 204 asked again, 410 the end), and takes the frames in
// order with their timestamps; the fetch of frame `fail_at` fails, which ends the pull with the
// status, and the frames from there on come as data URLs in calls. `stall`: it asks for nothing.
class PullingPage {
 public:
  PullingPage(std::int64_t fail_at, bool stall) : fail_at_(fail_at), stall_(stall) {}

  Reply OnCall(const FakeCall& call) {
    if (call.params.find(kProbeFunction) != std::string::npos) return Value("");
    if (call.params.find(kPullFunction) != std::string::npos) return Pull(call);
    std::lock_guard lock(mu_);
    if (call.params.find(kDrainedFunction) != std::string::npos) return Value(Status());
    if (call.params.find(kCodecAddFrameFunction) == std::string::npos) return Undefined();
    const auto args = boost::json::parse(call.params).at("arguments").as_array();
    ++calls_;
    // The calls come in any order; the frames are taken in index order.
    if (args.at(0).at("value").as_string().starts_with("data:")) {
      waiting_.emplace(IndexOf(call), args.at(2).at("value").to_number<std::int64_t>());
    }
    for (auto it = waiting_.find(next_); it != waiting_.end(); it = waiting_.find(next_)) {
      taken_.push_back(next_++);
      timestamps_.push_back(it->second);
      waiting_.erase(it);
    }
    return Value(Status());
  }

  std::vector<std::int64_t> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::vector<std::int64_t> timestamps() {
    std::lock_guard lock(mu_);
    return timestamps_;
  }
  int frame_calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // What the feed answered for each frame pulled, in order.
  struct Pulled {
    std::string content_type, format, size, body;
  };
  // How many frames the pull call let the page ask for at once.
  std::int64_t ahead() {
    std::lock_guard lock(mu_);
    return ahead_;
  }
  std::vector<Pulled> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  Reply Pull(const FakeCall& call) {
    {
      std::lock_guard lock(mu_);
      ahead_ = boost::json::parse(call.params)
                   .at("arguments")
                   .as_array()
                   .at(1)
                   .at("value")
                   .to_number<std::int64_t>();
    }
    if (stall_) {
      (void)base::Select(base::Done(call.ctx));
      return base::Fail(*call.ctx.Err());
    }
    namespace http = boost::beast::http;
    namespace net = boost::asio;
    const auto args = boost::json::parse(call.params).at("arguments").as_array();
    const std::string prefix(args.at(0).at("value").as_string());
    const std::size_t slash = prefix.find('/', 7);
    const std::string host = prefix.substr(7, slash - 7);
    const auto port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
    boost::beast::flat_buffer buffer;
    for (;;) {
      std::int64_t index;
      {
        std::lock_guard lock(mu_);
        index = next_;
        if (index == fail_at_) {
          failed_at_ = index;
          return Value(Status());
        }
      }
      http::request<http::empty_body> request(
          http::verb::get,
          prefix.substr(slash) + std::to_string(index) + "?done=" + std::to_string(index), 11);
      request.set(http::field::host, host);
      http::write(socket, request);
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      if (response.result_int() == 204) continue;
      std::lock_guard lock(mu_);
      if (response.result_int() == 410) return Value(Status());
      if (response.result_int() != 200) return Value("unexpected " + response.body());
      taken_.push_back(next_++);
      timestamps_.push_back(std::stoll(std::string(response["X-Frame-Timestamp"])));
      answers_.push_back({std::string(response[http::field::content_type]),
                          std::string(response["X-Frame-Format"]),
                          std::string(response["X-Frame-Size"]), response.body()});
    }
  }
  std::string Status() const { return PageStatus(next_, failed_at_); }

  std::mutex mu_;
  const std::int64_t fail_at_;
  const bool stall_;
  std::int64_t failed_at_ = -1;
  std::int64_t next_ = 0;
  std::vector<std::int64_t> taken_;
  std::vector<std::int64_t> timestamps_;
  std::map<std::int64_t, std::int64_t> waiting_;  // index -> timestamp: come as data URLs
  std::vector<Pulled> answers_;
  std::int64_t ahead_ = 0;
  int calls_ = 0;  // addFrame calls
};

class PullTest : public FrameDeliveryTest {
 protected:
  // With `decode`, the frames are decoded here.
  FrameDelivery& Pulling(PullingPage& page, std::size_t window,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         std::optional<FrameDelivery::DecodeOptions> decode = std::nullopt,
                         std::size_t window_bytes = 32 << 20) {
    conn_->SetHandler([&page](const FakeCall& call) { return page.OnCall(call); });
    auto feed = frame_feed::FrameFeed::Start();
    EXPECT_TRUE(feed.has_value());
    feed_ = feed->get();
    delivery_.emplace(*page_, std::move(*feed), timeout, true, window, window_bytes);
    delivery_->UseCoder();
    if (decode) delivery_->DecodeFrames(*decode);
    EXPECT_TRUE(delivery_->Probe(ctx_, "ctl"));
    return *delivery_;
  }
  // The page took frames 0 … frames - 1 in order, frame i at i ms.
  static void ExpectEveryFrameInOrder(PullingPage& page, int frames) {
    std::vector<std::int64_t> all(frames);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(page.taken(), all);
    std::vector<std::int64_t> times(frames);
    for (int i = 0; i < frames; ++i) times[i] = i * 1000;
    EXPECT_EQ(page.timestamps(), times);
  }
  frame_feed::FrameFeed* feed_ = nullptr;
};

class PullFailureTest : public PullTest, public testing::WithParamInterface<std::int64_t> {};

// The page pulls every frame, in order, each with its timestamp, in one call; a fetch that fails
// (at 0, in the middle, at the last frame) sends that frame and the rest as data URLs in calls,
// each taken once, in order, and says so once.
TEST_P(PullFailureTest, EveryFrameIsTakenOnceInOrderAtItsTime) {
  constexpr int kFrames = 40;
  const std::int64_t fail_at = GetParam();
  PullingPage page(fail_at, false);
  FrameDelivery& delivery = Pulling(page, 16);
  testing::internal::CaptureStderr();
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(delivery.Send(ctx_, "frame", i * 1000)) << i;
  ASSERT_TRUE(delivery.Drain(ctx_));
  const std::string log = testing::internal::GetCapturedStderr();
  ExpectEveryFrameInOrder(page, kFrames);
  if (fail_at < 0) {
    EXPECT_EQ(page.frame_calls(), 0);
    EXPECT_EQ(delivery.FrameCalls(), 1u);  // the pull call
    EXPECT_EQ(log, "");
  } else {
    EXPECT_EQ(page.frame_calls(), kFrames - fail_at);
    const std::string said = "the page failed to fetch frame " + std::to_string(fail_at);
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(FailAt, PullFailureTest, testing::Values(-1, 0, 10, 39));

// A page that asks for nothing holds the feed to the window: Send waits once it is full, and the
// feed never holds more; after the frame-call timeout with no frame taken the sending fails,
// naming the frame.
TEST_F(PullTest, AStalledPageKeepsTheFeedWithinTheWindowThenFailsNamingTheFrame) {
  constexpr std::size_t kWindow = 6;
  PullingPage page(-1, true);
  FrameDelivery& delivery = Pulling(page, kWindow, std::chrono::milliseconds(300));
  testing::internal::CaptureStderr();
  std::size_t sent = 0;
  while (sent < 50 && delivery.Send(ctx_, std::string(100, 'x'))) {
    ++sent;
    EXPECT_LE(feed_->Offered(), kWindow);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent, kWindow);
  EXPECT_EQ(feed_->Offered(), kWindow);
  EXPECT_TRUE(delivery.CallFailed().Fired());
  EXPECT_NE(log.find("webm recorder: failed to send frame: frame 0: the page took no frame"),
            std::string::npos)
      << log;
  EXPECT_FALSE(delivery.Drain(ctx_));
}

// A grey RGB PNG of `width` x `height`, level `grey`, with a gamma chunk when asked.
std::string GreyPNG(std::uint32_t width, std::uint32_t height, std::uint16_t grey,
                    bool gama = false) {
  pixels::testutil::PNGSpec spec{.width = width, .height = height};
  spec.samples.assign(std::size_t{width} * height * 3, grey);
  spec.gama = gama;
  return pixels::testutil::WritePNG(spec);
}

// Frames decoded here: every one the page pulls is its I420 planes (7x5: Y 35 bytes, U and V 4x3
// each), the grey at its BT.709 video-range luma, in order at its timestamp, pulled in the one
// call; with alpha, I420A, the A plane 255 after them; an image the decoder cannot read goes as
// it came, for the page to say; the gamma chunks of two frames are said once.
class DecodedPullTest : public PullTest, public testing::WithParamInterface<bool> {};

TEST_P(DecodedPullTest, DecodedFramesArePulledAsTheirPlanesInOrder) {
  constexpr int kFrames = 24;
  const bool alpha = GetParam();
  PullingPage page(-1, false);
  FrameDelivery& delivery = Pulling(
      page, 16, std::chrono::seconds(10),
      FrameDelivery::DecodeOptions{.workers = 3, .with_alpha = alpha, .width = 7, .height = 5});
  testing::internal::CaptureStderr();
  for (int i = 0; i < kFrames; ++i) {
    std::string image =
        i == 9 ? std::string("not an image") : GreyPNG(7, 5, 10 * i, i == 4 || i == 6);
    ASSERT_TRUE(delivery.Send(ctx_, std::move(image), i * 1000)) << i;
  }
  ASSERT_TRUE(delivery.Drain(ctx_));
  const std::string log = testing::internal::GetCapturedStderr();
  ExpectEveryFrameInOrder(page, kFrames);
  EXPECT_EQ(page.frame_calls(), 0);
  const auto answers = page.answers();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& answer = answers[i];
    if (i == 9) {
      EXPECT_EQ(answer.body, "not an image");
      EXPECT_EQ(answer.format, "");
      continue;
    }
    EXPECT_EQ(answer.content_type, "application/octet-stream") << i;
    EXPECT_EQ(answer.format, alpha ? "I420A" : "I420") << i;
    EXPECT_EQ(answer.size, "7x5") << i;
    ASSERT_EQ(answer.body.size(), 35u + 2 * 12 + (alpha ? 35 : 0)) << i;
    if (alpha) EXPECT_EQ(answer.body.substr(59), std::string(35, '\xff')) << i;
    const int luma = static_cast<unsigned char>(answer.body[0]);
    EXPECT_NEAR(luma, 16 + 10 * i * 219.0 / 255, 1.0) << i;
    EXPECT_EQ(static_cast<unsigned char>(answer.body[35]), 128) << i;
  }
  const std::string said = "webm recorder: frame 4 carries gAMA: its colours are taken as sRGB";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find("carries"), log.rfind("carries")) << log;
}

INSTANTIATE_TEST_SUITE_P(Alpha, DecodedPullTest, testing::Bool());

// A translucent RGBA PNG of `width` x `height`.
std::string TranslucentPNG(std::uint32_t width, std::uint32_t height) {
  pixels::testutil::PNGSpec spec{.width = width, .height = height};
  spec.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  spec.samples.assign(std::size_t{width} * height * 4, 128);
  return pixels::testutil::WritePNG(spec);
}

// The pool knows each frame's opacity: the first decoded frame that is not opaque is told, once,
// with its number, whatever comes after it.
TEST_F(PullTest, TheFirstTranslucentFrameDecodedIsToldOnce) {
  PullingPage page(-1, false);
  std::vector<std::int64_t> told;
  FrameDelivery& delivery = Pulling(
      page, 16, std::chrono::seconds(10),
      FrameDelivery::DecodeOptions{
          .workers = 3, .width = 8, .height = 8, .transparent = [&told](std::int64_t frame) {
            told.push_back(frame);
          }});
  EXPECT_TRUE(delivery.Decoding());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        delivery.Send(ctx_, i == 6 || i == 11 ? TranslucentPNG(8, 8) : GreyPNG(8, 8, 9), i * 1000));
  }
  ASSERT_TRUE(delivery.Drain(ctx_));
  EXPECT_EQ(told, std::vector<std::int64_t>{6});
  EXPECT_EQ(page.taken().size(), 20u);
}

// A page that fetches nothing holds the feed's decoded frames to the window's bytes as well as its
// count: 64x64 planes are 6144 bytes, 20000 bytes hold 3 of them, and the page may ask for no more
// than 3 at once (a request the feed cannot answer holds one of the browser's few connections);
// Send waits once the window and the pool are full, and the sending fails after the timeout,
// naming the frame.
TEST_F(PullTest, AStalledPageSeesAtMostTheWindowsBytesOfDecodedFrames) {
  constexpr std::size_t kWindowBytes = 20000;
  const std::size_t frame_bytes = pixels::RawFrameBytes(64, 64, false);
  PullingPage page(-1, true);
  FrameDelivery& delivery =
      Pulling(page, 16, std::chrono::milliseconds(300),
              FrameDelivery::DecodeOptions{.workers = 2, .width = 64, .height = 64}, kWindowBytes);
  testing::internal::CaptureStderr();
  const std::string png = GreyPNG(64, 64, 200);
  std::size_t sent = 0;
  std::size_t most = 0;
  while (sent < 50 && delivery.Send(ctx_, png)) {
    ++sent;
    most = std::max(most, feed_->Offered());
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LE(most * frame_bytes, kWindowBytes);
  EXPECT_EQ(page.ahead(), 3);
  EXPECT_EQ(feed_->Offered(), kWindowBytes / frame_bytes);
  EXPECT_LT(sent, 16u);
  EXPECT_NE(log.find("webm recorder: failed to send frame: frame 0: the page took no frame"),
            std::string::npos)
      << log;
  EXPECT_FALSE(delivery.Drain(ctx_));
}

}  // namespace
}  // namespace encoder
