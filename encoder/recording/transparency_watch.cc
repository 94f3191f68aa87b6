/*
 * Decodes PNG frames to find the first with a pixel that is not opaque. Check queues an image in
 * the pool and its frame number in a parallel queue; the consumer thread in run() takes one from
 * each and reports the first transparent frame. Both queues must therefore keep the same order.
 */
#include "encoder/recording/transparency_watch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "encoder/input/pixels/alpha.h"
#include "encoder/input/pixels/png_decoder.h"
#include "encoder/recording/recorder_choice.h"

namespace encoder {

bool FrameShowsTransparency(std::string_view image) {
  if (!imageMayHaveAlpha(image)) return false;
  auto png = pixels::DecodePNG(image);
  return !png || pixels::AnyNotOpaque(png->image);
}

void SayLaterTransparency(std::int64_t frame) {
  base::log::Warningf(
      "webm recorder: frame %d has transparency, which the WebCodecs route this stream took does "
      "not keep (its first frame is opaque): transparent pixels are flattened onto black in it and "
      "in any later such frame",
      frame);
}

TransparencyWatch::TransparencyWatch(std::function<void(std::int64_t frame)> found,
                                     TransparencyWatchOptions options)
    : found_(std::move(found)),
      options_(options),
      start_(base::Clock::now()),
      pool_({.workers = options.workers, .max_frames = options.max_frames},
            [this] {
              return [this](std::string png) -> base::Result<FrameOpacity> {
                // Only the alpha matters: no conversion. A frame we cannot decode is the page's
                // to report; it says nothing of transparency.
                const auto began = base::Clock::now();
                auto decoded = pixels::DecodePNG(png);
                const bool opaque = decoded && !pixels::AnyNotOpaque(decoded->image);
                // Added before the error return, so a failed decode uses up budget too.
                spent_ns_.fetch_add(std::chrono::nanoseconds(base::Clock::now() - began).count(),
                                    std::memory_order_relaxed);
                // An error is still a result: run() pops its frame number, which keeps later
                // results paired with theirs.
                if (!decoded) return base::Fail(decoded.error());
                return FrameOpacity{.opaque = opaque};
              };
            }),
      numbers_(std::max<std::size_t>(options.max_frames, 1) + 1),
      consumer_([this] { run(); }) {}

TransparencyWatch::~TransparencyWatch() {
  pool_.Close();
  numbers_.Close();
  if (consumer_.joinable()) consumer_.join();
}

void TransparencyWatch::Check(std::int64_t frame, std::string_view png) {
  if (finished_ || found_one_.load(std::memory_order_relaxed) || !imageMayHaveAlpha(png)) return;
  const auto allowed =
      options_.first_allowance + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     options_.share * (base::Clock::now() - start_));
  // With the defaults, 10 s into the stream the limit is 200 ms + 0.1 * 10 s = 1.2 s. Only
  // finished decodes are in the sum, so jobs still in the pool can carry it past the limit.
  if (spent_ns_.load(std::memory_order_relaxed) > allowed.count()) {
    ++unchecked_;
    return;
  }
  // The number is queued only for an accepted job; one without a job would shift every later
  // pairing.
  if (pool_.Submit(std::string(png))) (void)numbers_.Push(frame);
}

void TransparencyWatch::Finish() {
  if (finished_) return;
  finished_ = true;
  pool_.Finish();
  numbers_.Close();
  // Once joined, the thread is no longer joinable, so the destructor skips its own join.
  consumer_.join();
}

void TransparencyWatch::run() {
  while (auto checked = pool_.Next()) {
    // The result can be ready before Check has pushed its number, so this may wait briefly.
    const std::optional<std::int64_t> frame = numbers_.Pop();
    if (!frame) return;
    if (!checked->result || checked->result->opaque) continue;
    found_one_.store(true, std::memory_order_relaxed);
    pool_.Close();  // the rest need no look: Submit refuses them at once
    found_(*frame);
    return;
  }
}

}  // namespace encoder
