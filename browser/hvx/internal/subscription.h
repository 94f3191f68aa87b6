// The buffer behind one event subscription: events in arrival order without bound, a readiness
// signal, and the reason the subscription ended. The connection's reader adds events; the
// subscriber takes them.
#ifndef BROWSER_HVX_INTERNAL_SUBSCRIPTION_H_
#define BROWSER_HVX_INTERNAL_SUBSCRIPTION_H_

#include <boost/json/value.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace hvx::internal {

class SubscriptionState {
 public:
  // `session` is the session whose events it takes; empty: the events without one.
  SubscriptionState(base::Context ctx, std::string event, std::string session = {})
      : ctx_(std::move(ctx)), event_(std::move(event)), session_(std::move(session)) {}

  const std::string& event() const { return event_; }
  const std::string& session() const { return session_; }
  const base::Context& ctx() const { return ctx_; }

  // Reader thread. Keeps `params` unless the subscription has ended; false once it has.
  bool Deliver(boost::json::value params);
  // Any thread; the first end wins. Events already waiting stay receivable, except after the end
  // of the context (`context_ended`), when Recv returns the context's error at once.
  void End(const base::Error& cause, bool context_ended = false);
  // Fires once the subscription has ended (for the context watcher).
  const base::Signal& Ended() const { return ended_; }

  // Any thread. See Subscription::Ready and Subscription::Recv.
  base::Signal Ready();
  base::Result<boost::json::value> Recv();

 private:
  const base::Context ctx_;
  const std::string event_;
  const std::string session_;
  const base::Signal ended_;
  std::mutex mu_;
  std::deque<boost::json::value> events_;  // guarded by mu_
  base::Signal ready_;                     // guarded by mu_; fired while events wait or ended
  std::optional<base::Error> end_;         // guarded by mu_
  bool context_ended_ = false;             // guarded by mu_
};

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_SUBSCRIPTION_H_
