// A frame as the frame feed serves it to the coder's page: the PNG decoded and converted to I420
// at video range (the BT.709 matrix, or BT.601's for a coder that needs it), its planes packed one
// after another in one body (Y, then U, then V, each chroma plane ceil(width/2) x ceil(height/2)),
// and, for a recording that codes alpha (I420A), the alpha plane after them (width x height,
// straight, as are the colour planes). Without alpha, a frame with translucent pixels is laid onto
// black first, as the coder would show it anyway. RawFramePool is the ordered, bounded pool of
// threads that makes them for a stream of images.
//
//   pixels::RawFramePool pool({.workers = DefaultDecodeWorkers(), .max_frames = 8},
//                             pixels::RawFrameFactory({.with_alpha = false}));
#ifndef ENCODER_INPUT_PIXELS_RAW_FRAME_H_
#define ENCODER_INPUT_PIXELS_RAW_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/input/pixels/i420_converter.h"
#include "encoder/input/pixels/ordered_pool.h"
#include "encoder/input/pixels/png_decoder.h"

namespace encoder::pixels {

struct RawFrame {
  std::shared_ptr<const std::string> body;  // Y, U, V (and A with `with_alpha`), rows packed
  bool with_alpha = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool opaque = true;              // every pixel of the PNG was opaque
  std::uint8_t colour_chunks = 0;  // ColourChunk bits the PNG carried, none applied

  // "I420" or "I420A": the body's layout, as a VideoFrame names it.
  const char* format() const { return with_alpha ? "I420A" : "I420"; }
};

std::size_t HeldBytes(const RawFrame& frame);

// The body's size for a picture of this size.
std::size_t RawFrameBytes(std::uint32_t width, std::uint32_t height, bool with_alpha);

struct RawFrameOptions {
  bool with_alpha = false;  // I420A for every frame (an opaque one with alpha 255 throughout)
  YuvMatrix matrix = YuvMatrix::kBt709;
  PNGLimits limits;
};

// One thread at a time (it keeps the converter's set-up). Errors: the decoder's or the
// converter's, as they are.
base::Result<RawFrame> DecodeRawFrame(std::string_view png, I420Converter& converter,
                                      const RawFrameOptions& options);

using RawFramePool = OrderedPool<RawFrame>;

// The pool's work: DecodeRawFrame with a converter of its own per worker, on options.matrix.
RawFramePool::WorkFactory RawFrameFactory(RawFrameOptions options);

// The CPUs this process may run on (its affinity mask: taskset and containers count), at least 1.
std::size_t UsableCores();

// Workers for one stream's pool: half the usable cores (the browser's coder needs the rest), 1 to
// 8.
std::size_t DefaultDecodeWorkers();

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_RAW_FRAME_H_
