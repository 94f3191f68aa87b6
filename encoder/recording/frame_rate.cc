#include "encoder/recording/frame_rate.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include "base/logsink/format.h"
#include "base/select.h"
#include "base/signal.h"

namespace encoder {
namespace {

// Far enough for any recording, near enough that the nanosecond count cannot overflow.
constexpr double kMaxOffsetSeconds = 1e9;

base::Error badValue(std::string_view value, std::string_view why) {
  return base::Error(base::logsink::Sprintf("%s=%q: %s", kFrameRateVariable, value, why));
}

base::Clock::duration seconds(double s) {
  if (!(s < kMaxOffsetSeconds)) s = kMaxOffsetSeconds;
  return std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

base::Result<std::optional<double>> parseFrameRate(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  constexpr std::string_view kNotPositive = "not a positive number of frames per second";
  constexpr std::string_view kNotFinite = "not a finite number of frames per second";
  double rate = 0;
  const char* end = value->data() + value->size();
  const auto [stop, ec] = std::from_chars(value->data(), end, rate, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && stop == end) {
    // Too large, or so small that a double keeps nothing of it.
    const std::size_t e = value->find_first_of("eE");
    const bool tiny = e != std::string_view::npos && value->substr(e + 1).starts_with('-');
    return base::Fail(badValue(*value, tiny ? kNotPositive : kNotFinite));
  }
  if (ec != std::errc() || stop != end) return base::Fail(badValue(*value, kNotPositive));
  if (std::isinf(rate) && rate > 0) return base::Fail(badValue(*value, kNotFinite));
  if (!(rate > 0) || !std::isfinite(rate)) return base::Fail(badValue(*value, kNotPositive));
  return rate;
}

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
