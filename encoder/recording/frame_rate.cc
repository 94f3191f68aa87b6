#include "encoder/recording/frame_rate.h"

#include <chrono>
#include <cmath>

#include "base/select.h"
#include "base/signal.h"

namespace encoder {
namespace {

// Far enough for any recording, near enough that the nanosecond count cannot overflow.
constexpr double kMaxOffsetSeconds = 1e9;

base::Clock::duration seconds(double s) {
  if (!(s < kMaxOffsetSeconds)) s = kMaxOffsetSeconds;
  return std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

base::Clock::time_point frameDeadline(base::Clock::time_point start, std::int64_t index,
                                      double rate) {
  return start + seconds(static_cast<double>(index) / rate);
}

bool FramePacer::WaitForNext(const base::Context& ctx) {
  if (!rate_) {
    ++next_;
    return true;
  }
  const auto now = base::Clock::now();
  if (next_ == 0) {
    start_ = now;
    ++next_;
    return true;
  }
  const auto due = frameDeadline(start_, next_, *rate_);
  if (due > now) {
    // A timer of our own, dropped again if the context ends the wait first.
    const base::Signal fired;
    const std::uint64_t timer = base::ScheduleAt(due, [fired] { fired.Close(); });
    const bool cancelled = base::Select(base::Done(ctx), base::Fired(fired)) == 0;
    base::CancelTimer(timer);
    if (cancelled) return false;
  } else {
    const auto late = now - due;
    if (late > seconds(1 / *rate_)) ++late_;
    if (late > max_lateness_) max_lateness_ = late;
  }
  ++next_;
  return true;
}

}  // namespace encoder
