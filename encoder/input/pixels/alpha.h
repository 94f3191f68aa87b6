// What a frame's alpha says, for the transparency route: whether any pixel is not fully opaque,
// and the alpha as a picture of its own, the way video codecs carry transparency (a second stream
// whose luma is the alpha).
#ifndef ENCODER_INPUT_PIXELS_ALPHA_H_
#define ENCODER_INPUT_PIXELS_ALPHA_H_

#include <cstdint>

#include "encoder/input/pixels/pictures.h"

namespace encoder::pixels {

// Any thread. True when some pixel's alpha is below 255. Reads every pixel of an opaque image
// (at memory speed), stops at the first row that is not.
bool AnyNotOpaque(const RgbaImage& image);

// Any thread. The alpha channel as the luma of an I420 frame of the same size, unscaled
// (0 transparent, 255 opaque), with neutral chroma (128).
I420Frame AlphaAsI420(const RgbaImage& image);

// Any thread. Lays the image onto opaque black: each colour becomes c x a / 255 (rounded) and every
// alpha 255, which is what a coder that keeps no alpha shows of a translucent pixel.
void FlattenOntoBlack(RgbaImage& image);

// Any thread. Copies the alpha channel out, one byte a pixel, into `out` (width x height bytes).
void CopyAlpha(const RgbaImage& image, std::uint8_t* out);

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_ALPHA_H_
