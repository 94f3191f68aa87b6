#include "encoder/recording/coded_chunk_muxer.h"

#include <utility>

namespace encoder {

void CodedChunkMuxer::Configure(const CoderConfig& config) {
  if (muxer_) return;
  if (!config.codec.empty()) track_.codec_string = config.codec;
  track_.description = config.description;
  if (config.colour) track_.colour = *config.colour;
}

base::Result<std::string> CodedChunkMuxer::Add(const EncodedChunk& chunk) {
  std::string out;
  if (!muxer_) {
    // The first chunk completes what the configuration left out (AV1's av1C, for one).
    QEL_ASSIGN_OR_RETURN(VideoTrack track, WebMMuxer::CompleteTrack(track_, chunk));
    muxer_.emplace(std::move(track));
    out = muxer_->Header();
  }
  QEL_ASSIGN_OR_RETURN(std::string block, muxer_->Add(chunk));
  out += block;
  return out;
}

}  // namespace encoder
