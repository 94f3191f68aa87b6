/*
 * Scans, extracts and removes the alpha of interleaved RGBA pixels, where it is every fourth byte.
 * The scan advances by stride, while the copy and the flattening walk width x height pixels as one
 * run and so need rows without padding.
 */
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
  CopyAlpha(image, frame.y());
  // One fill from u() covers both chroma planes, so V has to follow U directly in the buffer.
  std::memset(frame.u(), 128, 2 * frame.chroma_size());
  return frame;
}

void FlattenOntoBlack(RgbaImage& image) {
  std::uint8_t* pixel = image.pixels.data();
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i, pixel += 4) {
    const unsigned a = pixel[3];
    if (a == 255) continue;
    // Adding 127 rounds to nearest: colour 101 at alpha 128 is 12928, plus 127 is 13055, giving 51
    // where plain division gives 50.
    for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>((pixel[c] * a + 127) / 255);
    pixel[3] = 255;
  }
}

void CopyAlpha(const RgbaImage& image, std::uint8_t* out) {
  const std::uint8_t* source = image.pixels.data();
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i) out[i] = source[4 * i + 3];
}

}  // namespace encoder::pixels
