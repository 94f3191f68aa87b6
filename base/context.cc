/*
 * Keeps contexts as a tree of shared states: handles own their state, while a parent refers to its
 * children weakly. Derive links a new state under its parent, settles its deadline and arms a
 * timer if there is one. Cancel functions, timers and parents all end a context through
 * State::Cancel, which records the cause, closes the signal and passes the cause down.
 */
#include "base/context.h"

#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::optional<std::uint64_t> timer;
  Signal done;

  // The first cause wins; later calls return at once. The error is stored before the signal
  // closes, so a task woken by Done finds Err set. Children and timer are taken out under the lock
  // but acted on after it is released, so no state's mutex is held while a child's is taken.
  void Cancel(const Error& cause) {
    std::vector<std::weak_ptr<State>> to_cancel;
    std::optional<std::uint64_t> timer_id;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      to_cancel.swap(children);
      timer_id = std::exchange(timer, std::nullopt);
    }
    done.Close();
    if (timer_id) CancelTimer(*timer_id);
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->Cancel(cause);
    }
  }
};

struct ContextMaker {
  static Context Make(std::shared_ptr<Context::State> state) { return Context(std::move(state)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& ctx) { return ctx.state_; }
};

Error CanceledError() { return Error("context canceled", ErrorCode::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
}

Context Context::Background() {
  // Never destroyed: tasks may hold it until the process ends.
  static const Context* background = new Context(std::make_shared<State>());
  return *background;
}

const Signal& Context::Done() const { return state_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

namespace {

CancelableContext Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<Context::State>();
  const auto& parent_state = ContextMaker::StateOf(parent);
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent_state->mu);
    if (parent_state->deadline && (!deadline || *parent_state->deadline < *deadline)) {
      deadline = parent_state->deadline;
    }
    parent_err = parent_state->err;
    if (!parent_err) {
      // Nothing else removes a single dead child, so without this a long-lived parent such as
      // Background would gather an entry for each context ever derived from it.
      std::erase_if(parent_state->children, [](const auto& weak) { return weak.expired(); });
      parent_state->children.push_back(state);
    }
  }
  state->deadline = deadline;
  if (parent_err) {
    // A parent that is already done has given up its child list, so its cause is handed over here
    // and no timer is armed.
    state->Cancel(*parent_err);
  } else if (deadline) {
    std::weak_ptr<Context::State> weak = state;
    const auto id = ScheduleAt(*deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceededError());
    });
    std::lock_guard lock(state->mu);
    // The timer or the parent may have cancelled this state since ScheduleAt, when no id was
    // stored for Cancel to take; the timer is then dropped here.
    if (state->err) {
      CancelTimer(id);
    } else {
      state->timer = id;
    }
  }
  std::weak_ptr<Context::State> weak = state;
  return {ContextMaker::Make(std::move(state)), [weak] {
            if (auto s = weak.lock()) s->Cancel(CanceledError());
          }};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

}  // namespace base
