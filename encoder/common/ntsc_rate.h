// The NTSC rates a frame-rate setting may name in decimals: "29.97" and its kin (23.976, 59.94,
// ...) mean N * 1000 / 1001 frames a second exactly, which no decimal holds, so that the file's
// clock can carry them without drift.
//
//   encoder::NtscRate(29.97)  // {30000, 1001}
//   encoder::NtscRate(30)     // nullopt
#ifndef ENCODER_COMMON_NTSC_RATE_H_
#define ENCODER_COMMON_NTSC_RATE_H_

#include <cmath>
#include <cstdint>
#include <optional>

namespace encoder {

struct RateFraction {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
};

// Any thread. N * 1000 / 1001 for a rate within 0.002 of it (N one of 24, 30, 48, 60, 120, 240)
// that is not whole; nullopt for any other rate.
inline std::optional<RateFraction> NtscRate(double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
  const double whole = std::round(rate * 1.001);
  if (std::fabs(rate - std::round(rate)) < 1e-9 * rate) return std::nullopt;
  for (double ntsc : {24.0, 30.0, 48.0, 60.0, 120.0, 240.0}) {
    if (whole == ntsc && std::fabs(rate * 1.001 - ntsc) < 0.002) {
      return RateFraction{.numerator = static_cast<std::uint64_t>(ntsc) * 1000,
                          .denominator = 1001};
    }
  }
  return std::nullopt;
}

// Any thread. One frame's length in nanoseconds at `rate` (an NTSC rate taken exactly), rounded.
inline std::uint64_t FrameDurationNs(double rate) {
  if (const auto ntsc = NtscRate(rate)) {
    return (ntsc->denominator * 1'000'000'000 * 2 + ntsc->numerator) / (2 * ntsc->numerator);
  }
  return static_cast<std::uint64_t>(std::llround(1e9 / rate));
}

}  // namespace encoder

#endif  // ENCODER_COMMON_NTSC_RATE_H_
