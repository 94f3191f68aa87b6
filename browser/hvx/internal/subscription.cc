/*
 * Passes events from Deliver through a queue to Recv, which waits on a signal with the lock
 * released and rechecks the state after each wake-up.
 */
#include "browser/hvx/internal/subscription.h"

#include "base/select.h"

namespace hvx::internal {

bool SubscriptionState::Deliver(boost::json::value params) {
  std::lock_guard lock(mu_);
  if (end_) return false;
  events_.push_back(std::move(params));
  ready_.Close();
  return true;
}

void SubscriptionState::End(const base::Error& cause, bool context_ended) {
  {
    std::lock_guard lock(mu_);
    if (end_) return;
    end_ = cause;
    context_ended_ = context_ended;
    if (context_ended) events_.clear();
    ready_.Close();
  }
  // Reached by the first End only, with mu_ already released.
  ended_.Close();
}

base::Signal SubscriptionState::Ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

base::Result<boost::json::value> SubscriptionState::Recv() {
  for (;;) {
    base::Signal ready;
    {
      std::lock_guard lock(mu_);
      if (context_ended_) return base::Fail(*end_);
      if (auto err = ctx_.Err()) return base::Fail(*err);  // before the watcher has noticed
      if (!events_.empty()) {
        boost::json::value params = std::move(events_.front());
        events_.pop_front();
        // The next caller of Ready must get a signal that fires with the next event.
        if (events_.empty() && !end_) ready_ = base::Signal();
        return params;
      }
      if (end_) return base::Fail(*end_);
      // Taken under the lock, so an event arriving before Select closes this same signal and its
      // wake-up is not lost.
      ready = ready_;
    }
    // Which one fired does not matter: if two callers wake for one event, the loser finds the
    // queue empty and waits again.
    base::Select(base::Fired(ready), base::Done(ctx_));
  }
}

}  // namespace hvx::internal
