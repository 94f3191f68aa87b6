/*
 * Derives a bitrate from the pixel count alone, so orientation does not matter. The count is
 * placed among table anchors: flat up to the first, linear between neighbours, proportional from
 * the last on, then clamped and rounded.
 */
#include "encoder/common/video_bitrate.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "encoder/common/choices.h"

namespace encoder {
namespace {

struct Anchor {
  double pixels;
  double bits_per_second;
};

// Keep these in rising order of pixels: the search takes the first anchor that is not below the
// size.
constexpr std::array<Anchor, 5> kAnchors{{
    {640.0 * 480, 2'500'000},
    {1280.0 * 720, 5'000'000},
    {1920.0 * 1080, 8'000'000},
    {2560.0 * 1440, 16'000'000},
    {3840.0 * 2160, 40'000'000},
}};

}  // namespace

std::int64_t defaultVideoBitrate(std::int64_t width, std::int64_t height) {
  const double pixels =
      width > 0 && height > 0 ? static_cast<double>(width) * static_cast<double>(height) : 0;
  double bits = kAnchors.front().bits_per_second;
  if (pixels >= kAnchors.back().pixels) {
    bits = kAnchors.back().bits_per_second * (pixels / kAnchors.back().pixels);
  } else if (pixels > kAnchors.front().pixels) {
    for (std::size_t i = 1; i < kAnchors.size(); ++i) {
      if (pixels > kAnchors[i].pixels) continue;
      const Anchor& lo = kAnchors[i - 1];
      const Anchor& hi = kAnchors[i];
      // For 1024x768, 786432 pixels lie 0.78 of the way from 307200 to 921600, giving 2500000 +
      // 0.78 * 2500000 = 4450000.
      bits = lo.bits_per_second + (hi.bits_per_second - lo.bits_per_second) * (pixels - lo.pixels) /
                                      (hi.pixels - lo.pixels);
      break;
    }
  }
  bits = std::clamp(bits, static_cast<double>(kMinVideoBitrate),
                    static_cast<double>(kMaxVideoBitrate));
  return static_cast<std::int64_t>(std::llround(bits));
}

}  // namespace encoder
