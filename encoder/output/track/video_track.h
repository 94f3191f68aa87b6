// What both container writers need of a video track beyond the coder's configuration:
//   - CompleteTrack: what the coder's decoder config may leave out, taken from the stream's first
//     chunk (AV1's av1C record from the key frame's sequence header);
//   - WithStreamLevels: the levels the track states, made to agree with the stream. The coder is
//     configured with fixed codec strings ("vp09.00.10.08", "av01.0.08M.08"), whose levels say
//     nothing of the video: VP9's comes from the picture size and rate by the VP9 levels table
//     (as other muxers compute it), AV1's codec string from the av1C record (the sequence
//     header's), and H.264's avcC profile and level bytes from its own SPS.
//
//   auto track = encoder::CompleteTrack(track_from_config, first_chunk);
//   encoder::VideoTrack stated = encoder::WithStreamLevels(*track, frame_rate);
#ifndef ENCODER_OUTPUT_TRACK_VIDEO_TRACK_H_
#define ENCODER_OUTPUT_TRACK_VIDEO_TRACK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"

namespace encoder {

// `track` with what a container needs that the coder's decoder config may leave out, from the
// stream's first chunk: for AV1 without a description, the av1C record made from the key frame's
// sequence header; alpha when the first chunk has an alpha layer. Any thread. Errors: a width or
// height of 0, an H.264 track without its avcC record, an AV1 first chunk without a readable
// sequence header, or alpha with a codec other than VP8 or VP9.
base::Result<VideoTrack> CompleteTrack(VideoTrack track, const EncodedChunk& first);

// The VP9 level (10 for 1, 11 for 1.1, ... 62) of the smallest level whose picture size, largest
// dimension and, with a rate, luma sample rate hold the video; 62 beyond them all. Any thread.
int Vp9Level(std::int64_t width, std::int64_t height, std::optional<double> frame_rate);

// "av01.P.LLT.DD" from an av1C record; nullopt when it is too short or not version 1.
std::optional<std::string> Av1CodecString(std::string_view av1c);

// `track` with its levels as the stream has them: VP9's codec string's level field from
// Vp9Level, AV1's codec string from the av1C record, H.264's avcC profile, compatibility and
// level bytes from the first SPS it holds. What cannot be read is left as it was. Any thread.
VideoTrack WithStreamLevels(VideoTrack track, std::optional<double> frame_rate);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_TRACK_VIDEO_TRACK_H_
