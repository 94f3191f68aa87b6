/*
 * Turns a frame rate into a whole-number timescale and ticks per frame: the rate becomes a
 * fraction n/d, from NtscRate or a search over denominators, and both parts are then multiplied by
 * one scale, which leaves the ratio unchanged.
 */
#include "encoder/output/mp4_writer/media_clock.h"

#include <cmath>
#include <limits>

#include "encoder/common/ntsc_rate.h"

namespace encoder::mp4 {
namespace {

// At this rate kMaxDenominator still gives a numerator of 1, so the search cannot leave n at 0,
// which would divide by zero below.
constexpr double kMinRate = 0.001;
constexpr uint64_t kMaxDenominator = 1000;
constexpr uint64_t kTargetTimescale = 30000;

}  // namespace

base::Result<MediaClock> ClockForRate(double rate) {
  // The negated comparison also catches NaN.
  if (!(rate > 0) || !std::isfinite(rate)) return base::Fail("frame rate not positive and finite");
  if (rate < kMinRate) return base::Fail("frame rate below 0.001 frames per second");
  if (rate > static_cast<double>(std::numeric_limits<uint32_t>::max()) / 2) {
    return base::Fail("frame rate too high for an MP4 timescale");
  }
  uint64_t n = 0;
  uint64_t d = 0;
  // "29.97" and its kin (23.976, 59.94, ...) mean the NTSC rates, whose exact value has 1001 below.
  if (const auto ntsc = NtscRate(rate)) {
    n = ntsc->numerator;
    d = ntsc->denominator;
  } else {
    double best_error = std::numeric_limits<double>::infinity();
    for (uint64_t denominator = 1; denominator <= kMaxDenominator; ++denominator) {
      double numerator = std::round(rate * static_cast<double>(denominator));
      if (numerator < 1) continue;
      double error = std::fabs(numerator / static_cast<double>(denominator) - rate);
      if (error < best_error) {
        best_error = error;
        n = static_cast<uint64_t>(numerator);
        d = denominator;
      }
      if (error <= 1e-12 * rate) break;  // exact: the smallest denominator wins
    }
  }
  // 12.5 is 25/2, so scale is 1200 and the clock 30000 and 2400.
  uint64_t scale = n < kTargetTimescale ? kTargetTimescale / n : 1;
  while (scale > 1 && (n * scale > std::numeric_limits<uint32_t>::max() ||
                       d * scale > std::numeric_limits<uint32_t>::max())) {
    --scale;
  }
  // Reached with scale 1: 2000000000.25 needs d = 4, and n = 8000000001 exceeds 32 bits.
  if (n * scale > std::numeric_limits<uint32_t>::max()) {
    return base::Fail("frame rate too high for an MP4 timescale");
  }
  return MediaClock{.timescale = static_cast<uint32_t>(n * scale),
                    .frame_ticks = static_cast<uint32_t>(d * scale)};
}

}  // namespace encoder::mp4
