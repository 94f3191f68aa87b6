// Test support: a WebM stream read back into the muxer's input by libwebm's parser, an
// implementation independent of ours: the track and one EncodedChunk per frame, alpha layers
// included. Lets a test feed another muxer's file through ours.
#ifndef ENCODER_OUTPUT_WEBM_MUXER_WEBM_READING_H_
#define ENCODER_OUTPUT_WEBM_MUXER_WEBM_READING_H_

#include <string>

#include "encoder/output/webm_muxer/recorded_chunks.h"

namespace encoder::testing_support {

// The first video track of the WebM stream `webm` and its frames: each block's bytes, time, key
// flag (a BlockGroup's: no ReferenceBlock) and alpha layer (the BlockAdditional with BlockAddID
// 1); the track's alpha from its AlphaMode, its colour from its Colour element where it has one.
// Fails the test when the stream cannot be read whole.
Recorded ReadWebM(const std::string& webm);

}  // namespace encoder::testing_support

#endif  // ENCODER_OUTPUT_WEBM_MUXER_WEBM_READING_H_
