// Joins the recordings of consecutive segments of one video, each made by its own recorder and
// each starting with a key frame, into what one recorder's stream would be: the first segment
// whole, and of every later segment only the Clusters, so that a WebMWriter taking the result
// counts frames across segments: with a frame rate, frame i of the whole video is at
// round(i / rate) whatever segment holds it, and a finishing writer ends the file with one Cues,
// Duration and SeekHead for all of it. A later segment's Tracks must describe the same video as
// the first's (track numbers and types, codec, CodecPrivate, the Video element); the browser's
// random TrackUID may differ.
//
// Segments are pushed in order, one at a time; the caller holds back a segment until the one
// before it has ended.
//
//   SegmentJoiner joiner;
//   for (const auto& segment : segments) {
//     joiner.BeginSegment();
//     std::string out;
//     for (const auto& chunk : segment) {
//       auto joined = joiner.Push(chunk, out);
//       Emit(out);  // the whole elements before a failure too
//       if (!joined) return;
//     }
//     if (!joiner.EndSegment(out)) return;
//     Emit(out);
//   }
#ifndef ENCODER_OUTPUT_WEBM_WRITER_SEGMENT_MERGER_H_
#define ENCODER_OUTPUT_WEBM_WRITER_SEGMENT_MERGER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/output/webm_writer/ebml_reader.h"

namespace encoder {

// The joining alone: turns each segment's recording into the bytes that continue one recorder's
// stream (the whole first segment; only the Clusters of each later one), for a WebMWriter to take.
// Only whole elements come out, so a segment cut short leaves no broken element behind.
class SegmentJoiner {
 public:
  // One task only. Starts the next segment; the one before must have ended.
  void BeginSegment();
  // One task only. The next bytes of the current segment's recording; returns the bytes to pass
  // on (often none). Errors: "segment N: …" when the recording is not WebM or, for a later
  // segment, its Tracks differ from the first segment's (nothing of its Clusters came out then);
  // nothing more may be pushed after one. `out` has the whole elements before the error.
  base::Status Push(std::string_view bytes, std::string& out);
  // One task only. Ends the current segment; like Push, and an error for a segment that ends
  // before its Tracks or inside an element.
  base::Status EndSegment(std::string& out);

  // Segments ended without an error.
  uint64_t segments() const { return segments_; }
  // Blocks (frames of any track) of the current segment passed on so far.
  uint64_t blocks() const { return blocks_; }

 private:
  base::Status drain(bool at_end, std::string& out);
  base::Status failSegment(const base::Error& why);

  ebml::Reader reader_;  // the current segment's recording
  uint64_t index_ = 0;   // of the current segment
  uint64_t segments_ = 0;
  uint64_t blocks_ = 0;
  bool failed_ = false;
  std::optional<std::string> first_tracks_;  // the first segment's, as compared
  bool tracks_seen_ = false;                 // in the current segment
};

// What of a Tracks element (whole, header and payload) must agree between segments, as bytes:
// each TrackEntry's children but TrackUID, in order. Errors: a malformed element.
base::Result<std::string> comparableTracks(std::string_view tracks_element);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_WRITER_SEGMENT_MERGER_H_
