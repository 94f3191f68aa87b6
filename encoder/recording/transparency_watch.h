// Whether a stream's frames show transparency, looked at in this process. The first frame's
// pixels set the stream's route (recorder_choice.h); on the opaque route, which cannot keep
// alpha, TransparencyWatch checks the later frames off the frame path and says once when one is
// not opaque (the page's coder flattens such a frame onto black). Decoding a frame costs far more
// than coding it takes the page's coder (7 ms against 4 at 720p), so the watch keeps to a budget:
// its decoding takes at most a share of the time the stream has run (a tenth by default), beyond
// a first allowance that covers a stream's first frames; frames past it go unchecked.
//
//   TransparencyWatch watch([](std::int64_t n) { base::log::Warningf(..., n); });
//   for (each frame n after the first) watch.Check(n, png);
//   watch.Finish();  // the frames handed in are all checked
#ifndef ENCODER_RECORDING_TRANSPARENCY_WATCH_H_
#define ENCODER_RECORDING_TRANSPARENCY_WATCH_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "base/queue.h"
#include "base/timer.h"
#include "encoder/input/pixels/ordered_pool.h"

namespace encoder {

// Any thread. Whether the PNG `image` has a pixel that is not opaque. Decoded only when its header
// says it can hold alpha (recorder_choice.h's imageMayHaveAlpha), so an RGB or grey image costs
// nothing; one that says so but cannot be decoded counts as transparent, as its header says.
bool FrameShowsTransparency(std::string_view image);

// Any thread. The warning for the first transparent frame an opaque stream's WebCodecs route
// meets: "webm recorder: frame %d has transparency, which the WebCodecs route this stream took does
// not keep (its first frame is opaque): transparent pixels are flattened onto black in it and in
// any later such frame" (WARNING).
void SayLaterTransparency(std::int64_t frame);

struct FrameOpacity {
  bool opaque = true;
};
inline std::size_t HeldBytes(const FrameOpacity&) { return 0; }

struct TransparencyWatchOptions {
  std::size_t workers = 1;     // decoding at once
  std::size_t max_frames = 8;  // waiting or being decoded; Check waits while that many are
  // The decoding time allowed: `first_allowance`, then `share` of the time since the watch began.
  double share = 0.1;
  std::chrono::nanoseconds first_allowance = std::chrono::milliseconds(200);
};

class TransparencyWatch {
 public:
  // `found` is called once, on the watch's own thread, with the number of the first frame checked
  // that is not opaque.
  explicit TransparencyWatch(std::function<void(std::int64_t frame)> found,
                             TransparencyWatchOptions options = {});
  TransparencyWatch(const TransparencyWatch&) = delete;
  TransparencyWatch& operator=(const TransparencyWatch&) = delete;
  // Drops the checks not yet done and joins the threads (Finish first to have them done).
  ~TransparencyWatch();

  // One thread at a time (the recorder task). Checks frame `frame`: an image whose header has no
  // alpha is opaque at once; else, within the budget, a copy is decoded by a worker (beyond it the
  // frame is counted as unchecked). Waits only while `max_frames` are already being checked;
  // returns at once after the first transparent frame was found.
  void Check(std::int64_t frame, std::string_view png);

  // The thread that calls Check. Frames that could hold alpha and went unchecked (the budget).
  std::int64_t unchecked() const { return unchecked_; }

  // The thread that calls Check. Waits until every frame handed in is checked (and `found` has
  // returned if one was transparent); Check does nothing after it.
  void Finish();

 private:
  void run();

  std::function<void(std::int64_t)> found_;
  TransparencyWatchOptions options_;
  base::Clock::time_point start_;
  std::atomic<std::int64_t> spent_ns_{0};  // the workers' decoding time so far
  std::int64_t unchecked_ = 0;
  pixels::OrderedPool<FrameOpacity> pool_;
  // The frame numbers of the jobs in the pool, in the same order.
  base::Queue<std::int64_t> numbers_;
  std::atomic<bool> found_one_{false};
  std::thread consumer_;
  bool finished_ = false;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_TRANSPARENCY_WATCH_H_
