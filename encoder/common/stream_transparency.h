// Whether a stream's first frame has a pixel that is not opaque, found once and shared: every
// segment of a parallel recording takes the route that finding gives, so that all are coded
// alike (with alpha or without) and join into one track.
//
//   auto found = std::make_shared<encoder::StreamTransparency>();
//   found->Set(FrameShowsTransparency(first_png));  // the frame task, before the frame goes on
//   if (auto transparent = found->Get()) …           // a segment's recorder, on its first frame
#ifndef ENCODER_COMMON_STREAM_TRANSPARENCY_H_
#define ENCODER_COMMON_STREAM_TRANSPARENCY_H_

#include <atomic>
#include <optional>

namespace encoder {

class StreamTransparency {
 public:
  // Any thread; the first call counts.
  void Set(bool transparent) {
    int unknown = kUnknown;
    (void)state_.compare_exchange_strong(unknown, transparent ? kTransparent : kOpaque);
  }
  // Any thread. Nullopt until set.
  std::optional<bool> Get() const {
    const int state = state_.load();
    if (state == kUnknown) return std::nullopt;
    return state == kTransparent;
  }

 private:
  static constexpr int kUnknown = -1, kOpaque = 0, kTransparent = 1;
  std::atomic<int> state_{kUnknown};
};

}  // namespace encoder

#endif  // ENCODER_COMMON_STREAM_TRANSPARENCY_H_
