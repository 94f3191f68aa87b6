/*
 * Checks each coder chunk before it becomes a frame, and fixes the shared track at the first
 * accepted key frame; configurations that come later change nothing.
 */
#include "encoder/recording/coded_frames.h"

#include <utility>

#include "encoder/output/track/video_track.h"

namespace encoder {

void CodedFrames::Configure(const CoderConfig& config) {
  if (track_) return;
  if (!config.codec.empty()) pending_.codec_string = config.codec;
  pending_.description = config.description;
  if (config.colour) pending_.colour = *config.colour;
}

base::Result<CodedFrame> CodedFrames::Take(EncodedChunk chunk) {
  if (chunk.data.empty()) return base::Fail("an empty chunk");
  if (chunk.timestamp_us < 0) return base::Fail("a chunk before the start of the stream");
  if (!track_) {
    if (!chunk.key) return base::Fail("the first chunk is not a key frame");
    QEL_ASSIGN_OR_RETURN(VideoTrack track, CompleteTrack(pending_, chunk));
    track_ = std::make_shared<const VideoTrack>(std::move(track));
  } else if (chunk.timestamp_us < *last_us_) {
    return base::Fail("a chunk earlier than the one before it");
  }
  // Set with every accepted frame, so it has a value whenever `track_` does. Equal times pass:
  // after 1000, another 1000 is taken and 999 fails.
  last_us_ = chunk.timestamp_us;
  return CodedFrame{.track = track_, .chunk = std::move(chunk)};
}

}  // namespace encoder
