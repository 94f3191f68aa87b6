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
    muxer_.emplace(track_);
    out = muxer_->Header();
  }
  QEL_ASSIGN_OR_RETURN(std::string block, muxer_->Add(chunk));
  out += block;
  return out;
}

}  // namespace encoder
