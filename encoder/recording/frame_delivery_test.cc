// The window of frame calls against an in-process page: answers in any order, a failure in the
// middle of the window, and a page that never answers, which sees no more than the window.
#include "encoder/recording/frame_delivery.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/select.h"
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

// The page holds the calls back and answers each group of `group` in reverse order of arrival.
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
    if (arrived.size() % kGroup == 0) {
      turns.insert(turns.end(), arrived.rbegin(), arrived.rbegin() + kGroup);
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
// the failure, naming its frame, is said once; no frame goes after the window it was in.
TEST_F(FrameDeliveryTest, AFailedCallInTheWindowNamesItsFrameAndEndsTheSending) {
  constexpr std::int64_t kFailing = 5;
  constexpr std::size_t kWindow = 4;
  conn_->SetHandler([&](const FakeCall& call) -> Reply {
    if (call.params.find(kAddFrameFunction) == std::string::npos) return Undefined();
    if (IndexOf(call) == kFailing) return base::Fail("page gone");
    return Undefined();
  });
  FrameDelivery& delivery = Delivery(kWindow, 32 << 20);
  testing::internal::CaptureStderr();
  int sent = 0;
  while (sent < 100 && !delivery.CallFailed().Fired() && delivery.Send(ctx_, "frame")) ++sent;
  EXPECT_FALSE(delivery.Drain(ctx_));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(delivery.Failed());
  EXPECT_LE(sent, kFailing + 1 + static_cast<int>(kWindow));
  EXPECT_NE(log.find("webm recorder: failed to send frame: frame 5: "), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to send frame", log.find("failed to send frame") + 1),
            std::string::npos)
      << log;
  // Nothing more goes out after the failure.
  const std::size_t calls = conn_->Calls().size();
  EXPECT_FALSE(delivery.Send(ctx_, "late"));
  EXPECT_EQ(conn_->Calls().size(), calls);
}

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

}  // namespace
}  // namespace encoder
