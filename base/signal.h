// A one-shot event between tasks: it fires when it is closed and is never reopened. Copies share one
// state, so a task can hand a copy to another and both see the same event. It can be waited on alone
// (Wait) or together with queues and contexts (Select, select.h).
//
//   base::Signal done;
//   std::thread writer([done] { ...; done.Close(); });
//   done.Wait();
#ifndef BASE_SIGNAL_H_
#define BASE_SIGNAL_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/internal/waiter.h"

namespace base {

class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}

  // Any thread. Fires the signal; closing it again is harmless.
  void Close() const {
    std::lock_guard lock(state_->mu);
    if (state_->fired.load(std::memory_order_relaxed)) return;
    state_->fired.store(true, std::memory_order_release);
    state_->cv.notify_all();
    state_->waiters.WakeAll();
  }

  // Any thread. True once the signal has fired.
  bool Fired() const { return state_->fired.load(std::memory_order_acquire); }

  // Any thread. Blocks until the signal has fired.
  void Wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [this] { return Fired(); });
  }

  // Select's side: registration for wake-ups.
  void AddWaiter(internal::Waiter* waiter) const {
    std::lock_guard lock(state_->mu);
    state_->waiters.Add(waiter);
  }
  void RemoveWaiter(internal::Waiter* waiter) const {
    std::lock_guard lock(state_->mu);
    state_->waiters.Remove(waiter);
  }

  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> fired{false};
    internal::WaiterList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // BASE_SIGNAL_H_
