// Test support: frames coded by ffmpeg (testdata/README.md) as the page's coder hands them over,
// one EncodedChunk per frame with its key flag, and the VideoTrack that goes with them.
//   - H.264 from an Annex B stream with access unit delimiters: each access unit's NAL units
//     length-prefixed (4 bytes), without the delimiter and parameter sets, which go into the
//     avcC description instead, as a coder in avc format gives them;
//   - VP9 and AV1 from IVF: each frame as it is, key frames told by the frame header (VP9) or by
//     a sequence header OBU (AV1, whose coder repeats it on every key frame).
#ifndef ENCODER_OUTPUT_MP4_WRITER_TEST_CHUNKS_H_
#define ENCODER_OUTPUT_MP4_WRITER_TEST_CHUNKS_H_

#include <string>
#include <vector>

#include "encoder/common/encoded_chunk.h"

namespace encoder::mp4test {

struct Recording {
  VideoTrack track;
  std::vector<EncodedChunk> chunks;  // timestamps i / 30 s, in microseconds
};

enum class Fixture {
  kTestPattern,  // 128x72, ffmpeg's testsrc; H.264, VP9 and AV1
  kGreyIndexed,  // 64x64, frame i a flat grey of luma 16 + 7i, so a frame tells its index; H.264,
                 // VP9
};

// The recording in testdata for `codec`; empty chunks when it is missing.
Recording LoadRecording(Codec codec, Fixture fixture = Fixture::kTestPattern);

}  // namespace encoder::mp4test

#endif  // ENCODER_OUTPUT_MP4_WRITER_TEST_CHUNKS_H_
