// The wake-up mechanism behind Select: a task that waits on several primitives at once registers one
// Waiter with each of them, and every primitive wakes its registered waiters when its state changes.
#ifndef BASE_INTERNAL_WAITER_H_
#define BASE_INTERNAL_WAITER_H_

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base::internal {

class Waiter {
 public:
  // Any thread. Safe to call while holding a primitive's mutex (lock order: primitive, then waiter).
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // The owning task only: blocks until woken since the last Wait.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waiters of one primitive; guarded by that primitive's mutex.
class WaiterList {
 public:
  void Add(Waiter* waiter) { waiters_.push_back(waiter); }
  void Remove(Waiter* waiter) { std::erase(waiters_, waiter); }
  void WakeAll() const {
    for (Waiter* waiter : waiters_) waiter->Wake();
  }

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace base::internal

#endif  // BASE_INTERNAL_WAITER_H_
