// A cancellation token that may carry a deadline, in the manner of Go's context. Every call that
// talks to the browser takes one and returns with the context's error once it is done. Contexts are
// cheap handles; copies share one state. A derived context is done when its parent is.
//
//   auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
//   auto reply = conn->Request(ctx, ...);   // fails with "context deadline exceeded" after 5 s
//   cancel();
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/signal.h"
#include "base/timer.h"

namespace base {

class Context {
 public:
  // The root context: never done, no deadline.
  static Context Background();

  // Fires when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  bool IsDone() const { return Done().Fired(); }
  // "context canceled" (kCanceled) or "context deadline exceeded" (kDeadlineExceeded) once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend struct ContextMaker;
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;
struct CancelableContext {
  Context ctx;
  CancelFunc cancel;  // any thread, any number of times
};

// A context that is done when `cancel` is called or the parent is done.
CancelableContext WithCancel(const Context& parent);
// The same, also done at `deadline` (or at the parent's, if earlier).
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Clock::duration timeout);

Error CanceledError();
Error DeadlineExceededError();

}  // namespace base

#endif  // BASE_CONTEXT_H_
