#include "encoder/input/pixels/alpha.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace encoder::pixels {

bool AnyNotOpaque(const RgbaImage& image) {
  const std::uint8_t* row = image.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y, row += image.stride()) {
    // An AND over the row's alpha bytes, in a loop the compiler vectorises; one test per row.
    std::uint8_t all = 0xff;
    for (std::size_t i = 3; i < image.stride(); i += 4) all &= row[i];
    if (all != 0xff) return true;
  }
  return false;
}

I420Frame AlphaAsI420(const RgbaImage& image) {
  I420Frame frame = MakeI420Frame(image.width, image.height);
  const std::uint8_t* source = image.pixels.data();
  std::uint8_t* luma = frame.y();
  const std::size_t pixels = frame.luma_size();
  for (std::size_t i = 0; i < pixels; ++i) luma[i] = source[4 * i + 3];
  std::memset(frame.u(), 128, 2 * frame.chroma_size());
  return frame;
}

}  // namespace encoder::pixels
