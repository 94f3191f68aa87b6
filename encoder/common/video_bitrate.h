// The recorder's default video bitrate for a frame size, after common upload recommendations for
// 30 frames/s: 2.5 Mbit/s up to 640x480, 5 at 1280x720, 8 at 1920x1080, 16 at 2560x1440 and 40 at
// 3840x2160; in proportion to pixels between those sizes and beyond the largest. The browser's own
// default is 2.5 Mbit/s at every size, which leaves large frames starved.
//
//   std::int64_t bits = encoder::defaultVideoBitrate(1920, 1080);  // 8'000'000
#ifndef ENCODER_COMMON_VIDEO_BITRATE_H_
#define ENCODER_COMMON_VIDEO_BITRATE_H_

#include <cstdint>

namespace encoder {

// Any thread. Bits per second for frames of `width` x `height` (non-positive sizes count as
// empty), within kMinVideoBitrate..kMaxVideoBitrate (choices.h).
std::int64_t defaultVideoBitrate(std::int64_t width, std::int64_t height);

}  // namespace encoder

#endif  // ENCODER_COMMON_VIDEO_BITRATE_H_
