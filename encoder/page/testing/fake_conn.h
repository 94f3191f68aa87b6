// Test support: an in-process DevTools connection. Every request is logged (method and the params
// JSON exactly as written) and answered by a handler that the test supplies; events are pushed by
// the test into the subscriptions. Holders built on it let the recorder run without a browser.
//
//   auto conn = std::make_shared<encoder::testutil::FakeConn>();
//   conn->SetHandler([](const encoder::testutil::FakeCall& call) -> encoder::testutil::Reply {
//     if (call.method == "Runtime.evaluate") return boost::json::parse(R"({"result":{...}})");
//     return boost::json::object();
//   });
//   hvxclient::Holder page(conn);
//   conn->Emit("Runtime.bindingCalled", R"({"name":"sendWebMChunk","payload":"{}"})");
#ifndef ENCODER_PAGE_TESTING_FAKE_CONN_H_
#define ENCODER_PAGE_TESTING_FAKE_CONN_H_

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"
#include "base/signal.h"
#include "browser/hvx/conn.h"

namespace encoder::testutil {

struct FakeCall {
  std::string method;
  std::string params;  // as the JSONWriter wrote it; empty without params
  base::Context ctx;
};

// The reply's result, or an error for the request.
using Reply = base::Result<boost::json::value>;

// The shared state of one subscription: the test side pushes, the subscriber takes.
class FakeSubscriptionState {
 public:
  base::Signal Ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }

  base::Result<boost::json::value> Recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || ended_; });
    if (by_context_ || events_.empty()) return base::Fail(end_error_);
    auto event = std::move(events_.front());
    events_.pop_front();
    if (events_.empty() && !ended_) ready_ = base::Signal();
    return event;
  }

  void Push(boost::json::value event) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    events_.push_back(std::move(event));
    ready_.Close();
    cv_.notify_all();
  }

  void End(base::Error error, bool by_context = false) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    by_context_ = by_context;
    end_error_ = std::move(error);
    ready_.Close();
    ended_signal_.Close();
    cv_.notify_all();
  }

  base::Signal Ended() const { return ended_signal_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<boost::json::value> events_;
  bool ended_ = false;
  bool by_context_ = false;
  base::Error end_error_{""};
  base::Signal ready_;
  base::Signal ended_signal_;
};

class FakeSubscription : public hvx::Subscription {
 public:
  FakeSubscription(std::shared_ptr<FakeSubscriptionState> state, const base::Context& ctx)
      : state_(std::move(state)) {
    // Ends with the context, like a real subscription.
    std::thread([state = state_, ctx] {
      if (base::Select(base::Done(ctx), base::Fired(state->Ended())) == 0) {
        state->End(*ctx.Err(), /*by_context=*/true);
      }
    }).detach();
  }
  ~FakeSubscription() override { Close(); }
  base::Signal Ready() override { return state_->Ready(); }
  base::Result<boost::json::value> Recv() override { return state_->Recv(); }
  void Close() override { state_->End(base::Error("subscription closed")); }

 private:
  std::shared_ptr<FakeSubscriptionState> state_;
};

class FakeConn : public hvx::Conn {
 public:
  using Handler = std::function<Reply(const FakeCall&)>;

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  base::Status Request(const base::Context& ctx, std::string_view method,
                       const hvx::JSONWriter* params, boost::json::value* result) override {
    FakeCall call{std::string(method), "", ctx};
    if (params) (*params)(call.params);
    Handler handler;
    {
      std::lock_guard lock(mu_);
      log_.push_back(call.method);
      calls_.push_back(call);
      if (closed_) return base::Fail(hvx::ConnectionClosedError());
      handler = handler_;
    }
    Reply reply = handler ? handler(call) : Reply(boost::json::object());
    if (!reply) return base::Fail(reply.error());
    if (result) *result = std::move(*reply);
    return base::Ok();
  }

  base::Result<std::unique_ptr<hvx::Subscription>> Subscribe(const base::Context& ctx,
                                                             std::string_view event) override {
    std::lock_guard lock(mu_);
    log_.push_back("subscribe " + std::string(event));
    if (closed_) return base::Fail(hvx::ConnectionClosedError());
    auto state = std::make_shared<FakeSubscriptionState>();
    subscriptions_.push_back(state);
    return std::unique_ptr<hvx::Subscription>(std::make_unique<FakeSubscription>(state, ctx));
  }

  base::Status Close() override {
    std::vector<std::shared_ptr<FakeSubscriptionState>> subs;
    {
      std::lock_guard lock(mu_);
      log_.push_back("close");
      if (closed_) return base::Fail(hvx::ConnectionClosedError());
      closed_ = true;
      subs = subscriptions_;
    }
    for (const auto& sub : subs) sub->End(hvx::ConnectionClosedError());
    closed_signal_.Close();
    return base::Ok();
  }

  // Delivers one event to every subscription (the params given as JSON text).
  void Emit(std::string_view params_json) {
    std::vector<std::shared_ptr<FakeSubscriptionState>> subs;
    {
      std::lock_guard lock(mu_);
      subs = subscriptions_;
    }
    for (const auto& sub : subs) sub->Push(boost::json::parse(params_json));
  }

  // Methods requested so far, with "subscribe <event>" and "close" among them, in order.
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<FakeCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Fires when Close is first called.
  base::Signal Closed() const { return closed_signal_; }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<std::string> log_;
  std::vector<FakeCall> calls_;
  std::vector<std::shared_ptr<FakeSubscriptionState>> subscriptions_;
  bool closed_ = false;
  base::Signal closed_signal_;
};

}  // namespace encoder::testutil

#endif  // ENCODER_PAGE_TESTING_FAKE_CONN_H_
