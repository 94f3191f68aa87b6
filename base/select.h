// Waiting on several things at once: Select blocks until the first of its cases is ready, performs
// exactly that one and returns its index. Cases: Take (an element from a queue, or its close),
// Put (an element into a queue), Fired (a signal) and Done (a context). When several are ready any
// may be taken; a case that is not taken has no effect. Select wakes on state changes; it never
// polls or sleeps.
//
//   std::optional<Frame> frame;
//   switch (base::Select(base::Take(*frames, frame), base::Done(ctx))) {
//     case 0: if (!frame) { /* closed and drained */ } break;
//     case 1: /* cancelled */ break;
//   }
#ifndef BASE_SELECT_H_
#define BASE_SELECT_H_

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/internal/waiter.h"
#include "base/queue.h"
#include "base/signal.h"

namespace base {

// Ready when an element can be taken (it is moved into `out`) or when the queue is closed and
// empty (`out` is then nullopt).
template <typename T>
class TakeCase {
 public:
  TakeCase(Queue<T>& queue, std::optional<T>& out) : queue_(queue), out_(out) {}
  bool TryFire() {
    out_.reset();
    return queue_.TryPop(out_) != Queue<T>::TryStatus::kNotReady;
  }
  void AddWaiter(internal::Waiter* w) { queue_.AddWaiter(w); }
  void RemoveWaiter(internal::Waiter* w) { queue_.RemoveWaiter(w); }

 private:
  Queue<T>& queue_;
  std::optional<T>& out_;
};

// Ready when there is room (`value` is moved in, `*delivered` set true) or when the queue is
// closed (`value` is left as it was, `*delivered` set false).
template <typename T>
class PutCase {
 public:
  PutCase(Queue<T>& queue, T& value, bool* delivered)
      : queue_(queue), value_(value), delivered_(delivered) {}
  bool TryFire() {
    const auto status = queue_.TryPush(value_);
    if (status == Queue<T>::TryStatus::kNotReady) return false;
    if (delivered_) *delivered_ = status == Queue<T>::TryStatus::kDone;
    return true;
  }
  void AddWaiter(internal::Waiter* w) { queue_.AddWaiter(w); }
  void RemoveWaiter(internal::Waiter* w) { queue_.RemoveWaiter(w); }

 private:
  Queue<T>& queue_;
  T& value_;
  bool* delivered_;
};

class FiredCase {
 public:
  explicit FiredCase(Signal signal) : signal_(std::move(signal)) {}
  bool TryFire() { return signal_.Fired(); }
  void AddWaiter(internal::Waiter* w) { signal_.AddWaiter(w); }
  void RemoveWaiter(internal::Waiter* w) { signal_.RemoveWaiter(w); }

 private:
  Signal signal_;
};

template <typename T>
TakeCase<T> Take(Queue<T>& queue, std::optional<T>& out) {
  return TakeCase<T>(queue, out);
}
template <typename T>
PutCase<T> Put(Queue<T>& queue, T& value, bool* delivered = nullptr) {
  return PutCase<T>(queue, value, delivered);
}
inline FiredCase Fired(const Signal& signal) { return FiredCase(signal); }
inline FiredCase Done(const Context& ctx) { return FiredCase(ctx.Done()); }

// Any thread. Blocks until one case is ready, performs it and returns its index.
template <typename... Cases>
std::size_t Select(Cases&&... cases) {
  auto all = std::forward_as_tuple(cases...);
  auto try_each = [&]() -> std::optional<std::size_t> {
    std::optional<std::size_t> taken;
    std::size_t index = 0;
    auto attempt = [&](auto& c) {
      if (!taken && c.TryFire()) taken = index;
      ++index;
    };
    std::apply([&](auto&... c) { (attempt(c), ...); }, all);
    return taken;
  };
  if (auto taken = try_each()) return *taken;

  internal::Waiter waiter;
  std::apply([&](auto&... c) { (c.AddWaiter(&waiter), ...); }, all);
  std::optional<std::size_t> taken;
  // Re-check after registering, so a change between the first try and the registration is seen.
  while (!(taken = try_each())) waiter.Wait();
  std::apply([&](auto&... c) { (c.RemoveWaiter(&waiter), ...); }, all);
  return *taken;
}

}  // namespace base

#endif  // BASE_SELECT_H_
