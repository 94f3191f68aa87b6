/*
 * Allocates either picture at its full size, bytes unwritten, for the caller to fill.
 */
#include "encoder/input/pixels/pictures.h"

namespace encoder::pixels {

RgbaImage MakeRgbaImage(std::uint32_t width, std::uint32_t height) {
  return RgbaImage{width, height, PixelBuffer(std::size_t{width} * height * 4)};
}

I420Frame MakeI420Frame(std::uint32_t width, std::uint32_t height) {
  I420Frame frame{width, height, {}};
  // The sizes read the width and height set above: 5x3 takes 15 + 2 * 6 = 27 bytes.
  frame.planes = PixelBuffer(frame.luma_size() + 2 * frame.chroma_size());
  return frame;
}

}  // namespace encoder::pixels
