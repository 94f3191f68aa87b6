// What a coder in the page hands back for each frame, and what a container writer needs to know of
// the video track, when the page codes the frames itself and our own writer muxes them: the page's
// encoded chunks are not yet in any container.
//
//   encoder::VideoTrack track{.codec = Codec::kVP9, .width = 1280, .height = 720};
//   encoder::EncodedChunk chunk{.data = bytes, .timestamp_us = 33'333, .key = false};
//   encoder::EncodedChunk transparent{.data = colour, .timestamp_us = 0, .key = true,
//                                     .alpha = alpha_layer};
#ifndef ENCODER_COMMON_ENCODED_CHUNK_H_
#define ENCODER_COMMON_ENCODED_CHUNK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "encoder/common/choices.h"

namespace encoder {

// How the coder turned RGB into YUV, in the code points that Matroska's Colour element and the
// ISO-BMFF 'colr' box share (ISO/IEC 23091-2).
struct ColourInfo {
  int matrix = 1;     // MatrixCoefficients: 1 BT.709, 5/6 BT.601, 0 identity (RGB)
  int full_range = 0;  // 0: limited (studio) range, 1: full range
  int transfer = 1;   // TransferCharacteristics: 1 BT.709, 13 sRGB
  int primaries = 1;  // ColourPrimaries: 1 BT.709
};

// The video track of a recording, known once the coder has produced its first chunk.
struct VideoTrack {
  Codec codec = Codec::kVP9;
  // The codec string the coder was configured with ("vp09.00.10.08", "av01.0.08M.08", ...).
  std::string codec_string;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The coder's decoder configuration record (the bytes of av1C or avcC, as the coder reports
  // them); empty when the codec has none.
  std::string description;
  ColourInfo colour{};
  // Whether the frames carry an alpha layer, coded apart as a frame of its own (the track's
  // AlphaMode in WebM).
  bool alpha = false;
};

// One coded frame, in the order the frames went in.
struct EncodedChunk {
  std::string data;
  // The frame's presentation time in microseconds from the first frame.
  std::int64_t timestamp_us = 0;
  // The frame's duration in microseconds, when the coder says.
  std::optional<std::int64_t> duration_us{};
  bool key = false;
  // The frame's alpha layer, coded as a frame of its own with the same codec, key flag and
  // timestamp, when the stream is transparent.
  std::optional<std::string> alpha{};
};

}  // namespace encoder

#endif  // ENCODER_COMMON_ENCODED_CHUNK_H_
