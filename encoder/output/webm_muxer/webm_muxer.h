// The WebM muxer of chunks the page coded itself: from the track and one EncodedChunk per frame it
// makes a live WebM stream (EBML header, a Segment of unknown size, Info, Tracks, Clusters of
// unknown size holding SimpleBlocks, or BlockGroups for frames with an alpha layer), the form the
// browser's own recorder writes. The WebM writer (webm_writer.h) re-times it for a frame rate and
// finishes a seekable file where the output allows: the header as a stream like the recorder's,
// the frames block by block (AddBlock, WebMWriter::PushBlock), without reading them back.
//
//   auto track = encoder::CompleteTrack(track_from_config, first_chunk);  // track/video_track.h
//   if (!track) return track.error();
//   encoder::WebMMuxer muxer(*track);
//   std::string bytes = muxer.Header();
//   for (const auto& chunk : chunks) {
//     auto more = muxer.Add(chunk);
//     if (!more) return more.error();
//     bytes += *more;
//   }
#ifndef ENCODER_OUTPUT_WEBM_MUXER_WEBM_MUXER_H_
#define ENCODER_OUTPUT_WEBM_MUXER_WEBM_MUXER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"
#include "encoder/output/webm_writer/webm_block.h"

namespace encoder {

class WebMMuxer {
 public:
  // Any one thread at a time.
  explicit WebMMuxer(VideoTrack track);

  // The stream's first bytes: the EBML header, the Segment's start, Info and Tracks (with
  // AlphaMode 1 and MaxBlockAdditionID 1 on a track with alpha).
  std::string Header() const;

  // The bytes that carry `chunk`: its SimpleBlock, or with an alpha layer a BlockGroup whose
  // BlockAdditions hold the layer (BlockAddID 1), after a new Cluster where one must start (at a
  // key frame, and before a block's 16-bit relative timestamp would overflow). Its time is
  // round(timestamp_us / 1000) ms; AV1's temporal delimiters are left out. Errors, after which
  // the muxer is as before the call: a chunk earlier than the one before it or than 0, an empty
  // chunk or alpha layer, an alpha layer on a track without alpha, or a first chunk that is not
  // a key frame.
  base::Result<std::string> Add(const EncodedChunk& chunk);
  // As Add, but the block as an element with the Cluster it begins, for the WebM writer to take
  // without reading it back (WebMWriter::PushBlock). The frame's bytes are copied once, into it.
  base::Result<WebMBlock> AddBlock(const EncodedChunk& chunk);

 private:
  // Checks `chunk` and appends its block to `out`, after the start of a Cluster when it begins
  // one and `with_cluster` is set; returns that Cluster's Timestamp, if it begins one.
  base::Result<std::optional<std::int64_t>> appendBlock(const EncodedChunk& chunk,
                                                        bool with_cluster, std::string& out);

  VideoTrack track_;
  std::optional<std::int64_t> cluster_start_ms_;  // the open Cluster's Timestamp
  std::optional<std::int64_t> last_us_;           // the last chunk taken
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_MUXER_WEBM_MUXER_H_
