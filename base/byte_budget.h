// A bound on the bytes in transit between a producer that must never wait and a consumer that may
// stall: the producer counts bytes in (Add), the consumer counts them out (Release), and a third
// task holds back whatever makes the producer produce while the bound is reached. Waiting happens
// through Select: Within(budget) is ready while fewer than the limit are in transit, or once the
// budget is closed (nobody will release any more, so holding back would wait for ever).
//
//   auto budget = std::make_shared<base::ByteBudget>(4 << 20);
//   collector: budget->Add(chunk.size()); chunks.Push(std::move(chunk));
//   writer:    write(chunk); budget->Release(chunk.size()); ... budget->Close();
//   feeder:    if (base::Select(base::Done(ctx), base::Within(*budget)) == 0) return;
#ifndef BASE_BYTE_BUDGET_H_
#define BASE_BYTE_BUDGET_H_

#include <cstddef>
#include <mutex>

#include "base/internal/waiter.h"

namespace base {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t limit() const { return limit_; }

  // Any thread; never waits. Counts `n` bytes into transit.
  void Add(std::size_t n) {
    std::lock_guard lock(mu_);
    in_transit_ += n;
  }

  // Any thread. Counts `n` bytes out of transit (never below zero) and wakes the waiters.
  void Release(std::size_t n) {
    std::lock_guard lock(mu_);
    in_transit_ -= n < in_transit_ ? n : in_transit_;
    waiters_.WakeAll();
  }

  // Any thread. No release will come any more: the budget stops holding anyone back.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters_.WakeAll();
  }

  std::size_t InTransit() const {
    std::lock_guard lock(mu_);
    return in_transit_;
  }

  // True while fewer than the limit are in transit, or once closed.
  bool HasRoom() const {
    std::lock_guard lock(mu_);
    return closed_ || in_transit_ < limit_;
  }

  // Select's side.
  void AddWaiter(internal::Waiter* waiter) {
    std::lock_guard lock(mu_);
    waiters_.Add(waiter);
  }
  void RemoveWaiter(internal::Waiter* waiter) {
    std::lock_guard lock(mu_);
    waiters_.Remove(waiter);
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t in_transit_ = 0;
  bool closed_ = false;
  internal::WaiterList waiters_;
};

// The Select case: ready while the budget has room (nothing is performed).
class WithinCase {
 public:
  explicit WithinCase(ByteBudget& budget) : budget_(budget) {}
  bool TryFire() { return budget_.HasRoom(); }
  void AddWaiter(internal::Waiter* w) { budget_.AddWaiter(w); }
  void RemoveWaiter(internal::Waiter* w) { budget_.RemoveWaiter(w); }

 private:
  ByteBudget& budget_;
};

inline WithinCase Within(ByteBudget& budget) { return WithinCase(budget); }

}  // namespace base

#endif  // BASE_BYTE_BUDGET_H_
