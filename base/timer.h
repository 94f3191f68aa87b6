// Time-based wake-ups without sleeping threads of one's own: one process-wide timer task runs
// scheduled actions at their time. After(d) gives a signal that fires once d has passed.
//
//   switch (base::Select(base::Fired(final_chunks), base::Fired(base::After(5s)))) { ... }
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/signal.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Any thread. Runs `action` on the timer task at `when` (at once if it has passed) unless cancelled
// first. Actions must be short and must not block. Returns an id for CancelTimer.
std::uint64_t ScheduleAt(Clock::time_point when, std::function<void()> action);
// Any thread. Drops a scheduled action that has not run yet; unknown ids are ignored.
void CancelTimer(std::uint64_t id);

// Any thread. A fresh signal that the timer task closes once `delay` has passed.
Signal After(Clock::duration delay);

}  // namespace base

#endif  // BASE_TIMER_H_
