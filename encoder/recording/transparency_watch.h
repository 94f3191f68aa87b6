// Whether a stream's frames show transparency, looked at in this process. The first frame's
// pixels set the stream's route (recorder_choice.h); on the opaque route, which cannot keep
// alpha, TransparencyWatch checks the later frames off the frame path and says once when one is
// not opaque (the page's coder flattens such a frame onto black).
//
//   TransparencyWatch watch([](std::int64_t n) { base::log::Warningf(..., n); });
//   for (each frame n after the first) watch.Check(n, png);
//   watch.Finish();  // the frames handed in are all checked
#ifndef ENCODER_RECORDING_TRANSPARENCY_WATCH_H_
#define ENCODER_RECORDING_TRANSPARENCY_WATCH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "base/queue.h"
#include "encoder/input/pixels/ordered_pool.h"

namespace encoder {

// Any thread. Whether the PNG `image` has a pixel that is not opaque. Decoded only when its header
// says it can hold alpha (recorder_choice.h's imageMayHaveAlpha), so an RGB or grey image costs
// nothing; one that says so but cannot be decoded counts as transparent, as its header says.
bool FrameShowsTransparency(std::string_view image);

struct FrameOpacity {
  bool opaque = true;
};
inline std::size_t HeldBytes(const FrameOpacity&) { return 0; }

class TransparencyWatch {
 public:
  // `found` is called once, on the watch's own thread, with the number of the first frame handed
  // in that is not opaque. `workers` decode at once; at most `max_frames` wait or are decoded.
  explicit TransparencyWatch(std::function<void(std::int64_t frame)> found, std::size_t workers = 2,
                             std::size_t max_frames = 8);
  TransparencyWatch(const TransparencyWatch&) = delete;
  TransparencyWatch& operator=(const TransparencyWatch&) = delete;
  // Drops the checks not yet done and joins the threads (Finish first to have them done).
  ~TransparencyWatch();

  // One thread at a time (the recorder task). Checks frame `frame`: an image whose header has no
  // alpha is opaque at once; else a copy is decoded by a worker. Waits only while `max_frames`
  // are already being checked; returns at once after the first transparent frame was found.
  void Check(std::int64_t frame, std::string_view png);

  // The thread that calls Check. Waits until every frame handed in is checked (and `found` has
  // returned if one was transparent); Check does nothing after it.
  void Finish();

 private:
  void run();

  std::function<void(std::int64_t)> found_;
  pixels::OrderedPool<FrameOpacity> pool_;
  // The frame numbers of the jobs in the pool, in the same order.
  base::Queue<std::int64_t> numbers_;
  std::atomic<bool> found_one_{false};
  std::thread consumer_;
  bool finished_ = false;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_TRANSPARENCY_WATCH_H_
