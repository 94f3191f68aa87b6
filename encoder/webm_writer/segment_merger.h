// Merges the recordings of consecutive segments of one video, each made by its own recorder and
// each starting with a key frame, into one WebM. The first segment goes through a WebMWriter as
// one recorder's stream would; of every later segment only the Clusters go on, into the same
// writer, so that the writer's frame count runs across segments: with a frame rate, frame i of
// the whole video is at round(i / rate) whatever segment holds it, and a finishing writer ends
// the file with one Cues, Duration and SeekHead for all of it. A later segment's Tracks must
// describe the same video as the first's (track numbers and types, codec, CodecPrivate, the
// Video element); the browser's random TrackUID may differ.
//
// Segments are pushed in order, one at a time; the caller holds back a segment until the one
// before it has ended.
//
//   SegmentMerger merger({.frame_rate = 30, .finish = true}, out);
//   for (const auto& segment : segments) {
//     merger.BeginSegment();
//     for (const auto& chunk : segment) if (!merger.Push(chunk)) return;  // see below
//     if (!merger.EndSegment()) return;
//   }
//   (void)merger.Finish();
#ifndef ENCODER_WEBM_WRITER_SEGMENT_MERGER_H_
#define ENCODER_WEBM_WRITER_SEGMENT_MERGER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/webm_writer/ebml_reader.h"
#include "encoder/webm_writer/webm_writer.h"

namespace encoder {

class SegmentMerger {
 public:
  SegmentMerger(WebMWriterOptions options, WebMOutput& output);

  // One task only. Starts the next segment; the one before must have ended.
  void BeginSegment();
  // One task only. The next bytes of the current segment's recording. Errors: the output's, or,
  // for a later segment, "segment N: …" when it is not WebM or its Tracks differ from the first
  // segment's; nothing of that segment's Clusters has gone out then, and nothing more may be
  // pushed (Finish still ends the file with what went out before).
  base::Status Push(std::string_view bytes);
  // One task only. Ends the current segment. Errors: as Push's, and a later segment that ends
  // before its Tracks or inside an element.
  base::Status EndSegment();
  // One task only, once: ends the merged file (see WebMWriter::Finish).
  base::Status Finish();

  // Segments ended without an error.
  uint64_t segments() const { return segments_; }
  // The writer's view of the merged stream (WebMWriter::stream_error).
  const std::optional<base::Error>& stream_error() const { return writer_.stream_error(); }

 private:
  base::Status drain(bool at_end);
  base::Status failSegment(const base::Error& why);

  WebMWriter writer_;
  ebml::Reader reader_;  // the current segment's recording
  uint64_t index_ = 0;   // of the current segment
  uint64_t segments_ = 0;
  bool open_ = false;
  bool failed_ = false;
  std::optional<std::string> first_tracks_;  // the first segment's, as compared
  bool tracks_seen_ = false;                 // in the current segment
  std::string pending_;                      // the current segment's Clusters, until Tracks agree
};

// What of a Tracks element (whole, header and payload) must agree between segments, as bytes:
// each TrackEntry's children but TrackUID, in order. Errors: a malformed element.
base::Result<std::string> comparableTracks(std::string_view tracks_element);

}  // namespace encoder

#endif  // ENCODER_WEBM_WRITER_SEGMENT_MERGER_H_
