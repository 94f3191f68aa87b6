// The frames of a live WebM stream, read back: the video track once Tracks has gone by, then one
// EncodedChunk per block, with its timestamp and key flag. It lets a writer of another container
// take the same stream the WebM writer takes (the one the recording produces on either route)
// instead of a second path from the recording to standard output.
//
//   encoder::WebMFrameReader reader;
//   QEL_RETURN_IF_ERROR(reader.Push(bytes, [&](const VideoTrack& track) { ... },
//                                   [&](EncodedChunk chunk) { ... }));
//   QEL_RETURN_IF_ERROR(reader.Finish(...));
#ifndef ENCODER_OUTPUT_WEBM_FRAME_READER_H_
#define ENCODER_OUTPUT_WEBM_FRAME_READER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"
#include "encoder/output/webm_writer/ebml_reader.h"

namespace encoder {

class WebMFrameReader {
 public:
  using OnTrack = std::function<base::Status(const VideoTrack&)>;
  using OnChunk = std::function<base::Status(EncodedChunk)>;

  // One task only. Reads `bytes`, the stream's next piece (cut anywhere), and calls `on_track`
  // once, when the first video track is read, and `on_chunk` for each whole block of it after
  // that, in stream order. Errors: not a WebM stream, a codec we cannot name, a laced or
  // cut block, a block before Tracks, a block time out of range, or the callbacks' own; after
  // an error the reader is spent.
  base::Status Push(std::string_view bytes, const OnTrack& on_track, const OnChunk& on_chunk);

  // One task only. The stream is over: reads what is left. Errors as Push's, and a stream cut
  // inside an element.
  base::Status Finish(const OnTrack& on_track, const OnChunk& on_chunk);

  // Whether Tracks has been read.
  bool has_track() const { return track_number_.has_value(); }

 private:
  base::Status drain(bool at_end, const OnTrack& on_track, const OnChunk& on_chunk);
  base::Status tracks(std::string_view payload, const OnTrack& on_track);
  base::Status block(std::string_view block, bool simple, bool referenced,
                     const OnChunk& on_chunk);

  ebml::Reader reader_;
  std::optional<std::uint64_t> track_number_;
  std::uint64_t timestamp_scale_ns_ = 1'000'000;
  std::uint64_t cluster_timestamp_ = 0;
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_FRAME_READER_H_
