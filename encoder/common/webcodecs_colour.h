// The Colour of a track the browser's WebCodecs VideoEncoder coded: how it turned the RGB of a
// canvas or an ImageBitmap into YUV, as its decoder config's colorSpace says, with the measured
// conversion for whatever the colorSpace leaves out.
//
//   ColourInfo colour = encoder::ColourFromColorSpace(
//       {.matrix = "bt709", .full_range = true, .transfer = "iec61966-2-1", .primaries = "bt709"});
#ifndef ENCODER_COMMON_WEBCODECS_COLOUR_H_
#define ENCODER_COMMON_WEBCODECS_COLOUR_H_

#include <optional>
#include <string>

#include "encoder/common/encoded_chunk.h"

namespace encoder {

// How the browser's VideoEncoder converts, measured on Chromium 156 for VP9, VP8 and AV1 alike,
// from a canvas and from a PNG's ImageBitmap (scripts/measure-webcodecs-colour): the BT.709
// matrix at full range. 75 % yellow (191,191,0) codes as Y 177, U 32, V 136 (BT.601 would give
// Y 169), the grey ramp's 2 and 253 as Y 2 and 253 (limited range would give 18 and 233).
// Decoded as BT.709 full range the bars come back within 0.42 of the source on average (2 at
// most); as BT.709 limited 5.3 off, BT.601 limited 8.3, BT.601 full 7.1. The colorSpace it
// reports says the same: {matrix "bt709", fullRange true, transfer "iec61966-2-1", primaries
// "bt709"}, and so do VP9 and AV1 bitstreams; a VP8 bitstream cannot say it at all, so for VP8
// the Colour element is all a player has. Any thread.
ColourInfo WebCodecsColour();

// VideoColorSpaceInit's fields as the page reports them; nullopt or empty where it gave none.
struct ColorSpaceFields {
  std::string matrix;
  std::optional<bool> full_range;
  std::string transfer;
  std::string primaries;
};

// The Colour for `fields`: each name the encoder gave, in the code points Matroska uses, and
// WebCodecsColour()'s value for a field missing or of a name not known here. Any thread.
ColourInfo ColourFromColorSpace(const ColorSpaceFields& fields);

// True where the frames our process and the page convert for `codec` take the BT.601 matrix
// rather than BT.709 (both at video range): VP8, whose format defines its colours as BT.601 and
// has no way to say otherwise in its bitstream, so that its decoders (ffmpeg's among them) take
// BT.601 whatever the container says. Any thread.
bool ConvertsAtBt601(Codec codec);

}  // namespace encoder

#endif  // ENCODER_COMMON_WEBCODECS_COLOUR_H_
