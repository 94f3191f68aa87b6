// Decodes one PNG image in this process into 8-bit RGBA: every colour type and bit depth,
// palettes, tRNS transparency, interlaced images; 16-bit samples are scaled to 8 bits. The pixels
// are taken as sRGB whatever the file says: colour profiles and gamma are not applied, only
// reported, so that the caller can warn once that they were ignored.
//
//   auto png = pixels::DecodePNG(bytes);
//   if (!png) return base::Fail("decode frame 7", png.error());
//   if (png->colour_chunks != 0) WarnOnce(...);
#ifndef ENCODER_INPUT_PIXELS_PNG_DECODER_H_
#define ENCODER_INPUT_PIXELS_PNG_DECODER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/input/pixels/pictures.h"

namespace encoder::pixels {

// The colour chunks an image carried (a bit set). None of them is applied.
enum ColourChunk : std::uint8_t {
  kICCP = 1,  // an embedded ICC profile
  kGAMA = 2,  // a gamma other than the display's
  kCHRM = 4,  // primaries and white point
  kSRGB = 8,  // "this is sRGB", with a rendering intent
};

// Names the chunks of a ColourChunk set in file order: "iCCP, gAMA". Empty for none.
std::string ColourChunkNames(std::uint8_t chunks);

struct DecodedPNG {
  RgbaImage image;
  std::uint8_t colour_chunks = 0;  // ColourChunk bits
  // False when the colour type has no alpha and there is no tRNS chunk: every pixel is opaque
  // and nobody needs to look.
  bool may_have_alpha = false;
};

struct PNGLimits {
  // The largest image taken, in pixels (its RGBA is 4 bytes a pixel): bigger ones fail before
  // anything is allocated. 8K by 8K.
  std::uint64_t max_pixels = std::uint64_t{8192} * 8192;
};

// Any thread. Errors: "png: <the decoder's reason>" for data it cannot decode, "png too large:
// WxH" beyond the limit.
base::Result<DecodedPNG> DecodePNG(std::string_view png, const PNGLimits& limits = {});

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_PNG_DECODER_H_
