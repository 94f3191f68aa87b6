// Between the coder script's messages (coded_chunk_message.h) and the writer task: turns the
// page's coder configuration and its chunks into coded frames that share one track, checking what
// every container needs of them, so that a chunk no writer could take ends the recording where it
// comes rather than the output.
//
//   encoder::CodedFrames frames({.codec = Codec::kVP9, .width = 1280, .height = 720});
//   frames.Configure(*message->config);
//   auto frame = frames.Take(std::move(*message->chunk));
#ifndef ENCODER_RECORDING_CODED_FRAMES_H_
#define ENCODER_RECORDING_CODED_FRAMES_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"
#include "encoder/common/output_chunk.h"
#include "encoder/common/webcodecs_colour.h"
#include "encoder/page/coded_chunk_message.h"

namespace encoder {

class CodedFrames {
 public:
  // One task only. `track` gives the codec and the size; the coder's configuration adds the rest.
  // The colour is the browser's measured conversion until the coder says otherwise.
  explicit CodedFrames(VideoTrack track) : pending_(std::move(track)) {
    pending_.colour = WebCodecsColour();
  }

  // Takes what the coder said with its first chunk; ignored once the first frame is taken.
  void Configure(const CoderConfig& config);

  // `chunk` as a frame of the track, which the first chunk completes (track/video_track.h).
  // Errors: the track's, an empty chunk, one before the start of the stream or earlier than the
  // one before it, a first chunk that is not a key frame.
  base::Result<CodedFrame> Take(EncodedChunk chunk);

 private:
  VideoTrack pending_;
  std::shared_ptr<const VideoTrack> track_;
  std::optional<std::int64_t> last_us_;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_CODED_FRAMES_H_
