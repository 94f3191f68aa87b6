// Frame-rate control. The browser's recorder stamps each frame with the moment it was drawn, so a
// video plays at the pace its frames reached the page. QEL_FRAME_RATE asks for a fixed rate
// instead: the recorder task hands frame i to the page at start + i / rate on the monotonic clock,
// where start is the moment the first frame was handed over. Each deadline is counted from the
// start, so no error adds up over a long run; a frame that is late goes at once and the frames
// after it keep their places. The wait is on our side of the frame call, so a slow page still
// holds back standard input.
//
//   encoder::FramePacer pacer(options.frame_rate);  // QEL_FRAME_RATE, read by the settings
//   while (...) { if (!pacer.WaitForNext(ctx)) break; /* hand the frame over */ }
#ifndef ENCODER_RECORDING_FRAME_RATE_H_
#define ENCODER_RECORDING_FRAME_RATE_H_

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/timer.h"

namespace encoder {

// Any thread. When frame `index` is due at `rate` frames per second: start + index / rate, counted
// afresh from `start` for every frame. Offsets beyond about 31 years are held there.
base::Clock::time_point frameDeadline(base::Clock::time_point start, std::int64_t index,
                                      double rate);

// Paces the frames of one recording. Without a rate every frame is due at once.
class FramePacer {
 public:
  explicit FramePacer(std::optional<double> rate) : rate_(rate) {}

  // Recorder task only. Waits until the next frame is due and counts it as handed over. The first
  // is due at once and its moment is the start of the schedule. Returns false, at once, when
  // `ctx` is done before the frame is due (the frame is then not counted).
  bool WaitForNext(const base::Context& ctx);

  // Frames handed over so far.
  std::int64_t frames() const { return next_; }
  // Frames whose turn came more than one frame interval after their deadline (a slow producer or
  // a page that took its time), and the most that any frame was late. Always 0 without a rate.
  std::int64_t late_frames() const { return late_; }
  base::Clock::duration max_lateness() const { return max_lateness_; }

 private:
  std::optional<double> rate_;
  base::Clock::time_point start_;
  std::int64_t next_ = 0;
  std::int64_t late_ = 0;
  base::Clock::duration max_lateness_{0};
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_FRAME_RATE_H_
