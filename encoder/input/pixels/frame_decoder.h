// One input image made ready for the coder: the PNG decoded, converted to I420 at BT.709 video
// range, its opacity known, and its alpha as a picture of its own when it has any. DecodePool is
// the ordered, bounded pool of threads that does this for a stream of images.
//
//   pixels::DecodePool pool({.workers = 4, .max_frames = 16, .max_bytes = 64 << 20},
//                           pixels::FrameDecoderFactory({.keep_alpha = true}));
#ifndef ENCODER_INPUT_PIXELS_FRAME_DECODER_H_
#define ENCODER_INPUT_PIXELS_FRAME_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "encoder/input/pixels/i420_converter.h"
#include "encoder/input/pixels/ordered_pool.h"
#include "encoder/input/pixels/pictures.h"
#include "encoder/input/pixels/png_decoder.h"

namespace encoder::pixels {

struct DecodedFrame {
  I420Frame picture;               // BT.709 video range
  bool opaque = true;              // every pixel's alpha is 255
  std::optional<I420Frame> alpha;  // with keep_alpha, when not opaque: alpha as luma
  std::uint8_t colour_chunks = 0;  // ColourChunk bits the PNG carried, none applied
};

std::size_t HeldBytes(const DecodedFrame& frame);

struct FrameDecoderOptions {
  bool keep_alpha = false;  // make DecodedFrame::alpha for frames that are not opaque
  PNGLimits limits;
};

// One thread at a time (it keeps the converter's set-up). Errors: the decoder's or the
// converter's, as they are.
base::Result<DecodedFrame> DecodeFrame(std::string_view png, I420Converter& converter,
                                       const FrameDecoderOptions& options);

using DecodePool = OrderedPool<DecodedFrame>;

// The pool's work: DecodeFrame with a converter of its own per worker.
DecodePool::WorkFactory FrameDecoderFactory(FrameDecoderOptions options);

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_FRAME_DECODER_H_
