// Between the coder script's messages (coded_chunk_message.h) and the WebM writer: turns the
// page's coder configuration and its chunks into the live WebM stream that the writer takes from
// the browser's own recorder, through our muxer (webm_muxer.h).
//
//   encoder::CodedChunkMuxer muxer({.codec = Codec::kVP9, .width = 1280, .height = 720});
//   muxer.Configure(*message->config);
//   auto bytes = muxer.Add(*message->chunk);  // the stream's header first, then the block
#ifndef ENCODER_RECORDING_CODED_CHUNK_MUXER_H_
#define ENCODER_RECORDING_CODED_CHUNK_MUXER_H_

#include <optional>
#include <string>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"
#include "encoder/common/webcodecs_colour.h"
#include "encoder/output/webm_muxer/webm_muxer.h"
#include "encoder/page/coded_chunk_message.h"

namespace encoder {

class CodedChunkMuxer {
 public:
  // One task only. `track` gives the codec and the size; the coder's configuration adds the rest.
  // The colour is the browser's measured conversion until the coder says otherwise.
  explicit CodedChunkMuxer(VideoTrack track) : track_(std::move(track)) {
    track_.colour = WebCodecsColour();
  }

  // Takes what the coder said with its first chunk; ignored once the stream has begun.
  void Configure(const CoderConfig& config);

  // The bytes that carry `chunk`, after the stream's header for the first. Errors: the muxer's
  // (a first chunk that is not a key frame, a chunk earlier than the one before).
  base::Result<std::string> Add(const EncodedChunk& chunk);

 private:
  VideoTrack track_;
  std::optional<WebMMuxer> muxer_;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_CODED_CHUNK_MUXER_H_
