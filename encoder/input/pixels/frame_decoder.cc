/*
 * Decodes a PNG, converts it to I420 and settles its opacity, stopping at the first error, and
 * packages these steps as work for pool threads.
 */
#include "encoder/input/pixels/frame_decoder.h"

#include <memory>
#include <string>
#include <utility>

#include "encoder/input/pixels/alpha.h"

namespace encoder::pixels {

std::size_t HeldBytes(const DecodedFrame& frame) {
  return frame.picture.planes.size() + (frame.alpha ? frame.alpha->planes.size() : 0);
}

base::Result<DecodedFrame> DecodeFrame(std::string_view png, I420Converter& converter,
                                       const FrameDecoderOptions& options) {
  QEL_ASSIGN_OR_RETURN(DecodedPNG decoded, DecodePNG(png, options.limits));
  QEL_ASSIGN_OR_RETURN(I420Frame picture, converter.Convert(decoded.image));
  DecodedFrame frame{std::move(picture), true, std::nullopt, decoded.colour_chunks};
  // The pixels are scanned only if the decoder reports possible alpha.
  frame.opaque = !decoded.may_have_alpha || !AnyNotOpaque(decoded.image);
  if (options.keep_alpha && !frame.opaque) frame.alpha = AlphaAsI420(decoded.image);
  return frame;
}

DecodePool::WorkFactory FrameDecoderFactory(FrameDecoderOptions options) {
  return [options] {
    // Held by pointer because std::function needs a copyable callable and the converter is not;
    // each factory call makes a new one.
    auto converter = std::make_shared<I420Converter>();
    return [converter, options](std::string png) { return DecodeFrame(png, *converter, options); };
  };
}

}  // namespace encoder::pixels
