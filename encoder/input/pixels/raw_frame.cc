/*
 * Turns one PNG into a packed I420 or I420A body and works out how many threads to use for that.
 * DecodeRawFrame runs the steps in order on the caller's converter; RawFrameFactory wraps it so
 * that each call of the factory makes one converter, which the returned work reuses for image
 * after image.
 */
#include "encoder/input/pixels/raw_frame.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "encoder/input/pixels/alpha.h"

namespace encoder::pixels {

std::size_t HeldBytes(const RawFrame& frame) { return frame.body ? frame.body->size() : 0; }

std::size_t RawFrameBytes(std::uint32_t width, std::uint32_t height, bool with_alpha) {
  const std::size_t luma = std::size_t{width} * height;
  // Halves round up, so an odd last column or row keeps its chroma: 5x3 gives planes of 3x2, 15 +
  // 2 * 6 = 27 bytes, or 42 with alpha.
  const std::size_t chroma = std::size_t{(width + 1) / 2} * ((height + 1) / 2);
  return luma + 2 * chroma + (with_alpha ? luma : 0);
}

base::Result<RawFrame> DecodeRawFrame(std::string_view png, I420Converter& converter,
                                      const RawFrameOptions& options) {
  QEL_ASSIGN_OR_RETURN(DecodedPNG decoded, DecodePNG(png, options.limits));
  const bool opaque = !decoded.may_have_alpha || !AnyNotOpaque(decoded.image);
  // Has to come before the conversion, which reads these pixels. `opaque` is settled earlier, so
  // it still tells of the PNG's own alpha.
  if (!opaque && !options.with_alpha) FlattenOntoBlack(decoded.image);
  const std::uint32_t width = decoded.image.width;
  const std::uint32_t height = decoded.image.height;
  const std::size_t colour = RawFrameBytes(width, height, false);
  const std::size_t size = RawFrameBytes(width, height, options.with_alpha);
  auto body = std::make_shared<std::string>();
  // Every byte is written below: no zero fill first. (GCC 12's library hands the operation the
  // capacity, not the size asked for: the size is given back as it was asked.)
  body->resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  auto* out = reinterpret_cast<std::uint8_t*>(body->data());
  QEL_RETURN_IF_ERROR(converter.ConvertInto(decoded.image, out));
  if (options.with_alpha) {
    if (opaque) {
      std::memset(out + colour, 255, size - colour);
    } else {
      CopyAlpha(decoded.image, out + colour);
    }
  }
  return RawFrame{std::move(body), options.with_alpha,   width, height,
                  opaque,          decoded.colour_chunks};
}

RawFramePool::WorkFactory RawFrameFactory(RawFrameOptions options) {
  return [options] {
    // Copies of the work share this converter, so they must not run at the same time.
    auto converter = std::make_shared<I420Converter>(options.matrix);
    return
        [converter, options](std::string png) { return DecodeRawFrame(png, *converter, options); };
  };
}

std::size_t UsableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
    return std::max(1, CPU_COUNT(&cpus));
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

// 6 cores give 3; 1 core gives 0, raised to 1; 32 give 16, cut to 8.
std::size_t DefaultDecodeWorkers() { return std::clamp<std::size_t>(UsableCores() / 2, 1, 8); }

}  // namespace encoder::pixels
