// A bounded first-in-first-out queue between tasks. Its producer closes it on every way out; a
// consumer sees the close only once the queue is empty. Push waits while the queue is full, Pop while
// it is empty and open. A capacity of 0 is an unbuffered hand-over: Push returns only once a consumer
// has taken the element. Queues are shared between tasks through std::shared_ptr.
//
//   auto images = std::make_shared<base::Queue<std::string>>(5);
//   producer: images->Push(std::move(image)); ... images->Close();
//   consumer: while (auto image = images->Pop()) Use(*image);
#ifndef BASE_QUEUE_H_
#define BASE_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/internal/waiter.h"

namespace base {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer. Waits while the queue is full. Returns false, dropping the value, if it is closed.
  bool Push(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || HasRoomLocked(/*blocking=*/true); });
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    items_.push_back(std::move(value));
    ChangedLocked();
    if (capacity_ == 0) cv_.wait(lock, [this, ticket] { return popped_ >= ticket || closed_; });
    return true;
  }

  // Consumer. Waits while the queue is empty and open; nullopt once it is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++blocked_consumers_;
    ChangedLocked();  // an unbuffered queue has room now
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    --blocked_consumers_;
    return TakeLocked();
  }

  // Producer, any way out. Wakes every waiting consumer; closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ChangedLocked();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Non-blocking halves, used by Select (select.h).
  enum class TryStatus { kDone, kClosed, kNotReady };

  // Takes one element into `out`, or reports kClosed once the queue is closed and empty.
  TryStatus TryPop(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return closed_ ? TryStatus::kClosed : TryStatus::kNotReady;
    out = TakeLocked();
    return TryStatus::kDone;
  }

  // Moves `value` in if there is room; leaves it untouched otherwise. On an unbuffered queue there
  // is room only while a consumer waits in Pop.
  TryStatus TryPush(T& value) {
    std::lock_guard lock(mu_);
    if (closed_) return TryStatus::kClosed;
    if (!HasRoomLocked(/*blocking=*/false)) return TryStatus::kNotReady;
    ++pushed_;
    items_.push_back(std::move(value));
    ChangedLocked();
    return TryStatus::kDone;
  }

  void AddWaiter(internal::Waiter* waiter) {
    std::lock_guard lock(mu_);
    waiters_.Add(waiter);
  }
  void RemoveWaiter(internal::Waiter* waiter) {
    std::lock_guard lock(mu_);
    waiters_.Remove(waiter);
  }

 private:
  bool HasRoomLocked(bool blocking) const {
    if (capacity_ > 0) return items_.size() < capacity_;
    // Unbuffered: a blocking push parks its element in the single transit slot and then waits for
    // the hand-over; a non-blocking one needs a consumer that will take it.
    return blocking ? items_.empty() : items_.size() < blocked_consumers_;
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    ChangedLocked();
    return value;
  }

  void ChangedLocked() {
    cv_.notify_all();
    waiters_.WakeAll();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t blocked_consumers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  internal::WaiterList waiters_;
};

}  // namespace base

#endif  // BASE_QUEUE_H_
