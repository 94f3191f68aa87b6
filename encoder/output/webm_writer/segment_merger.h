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
// before it has ended. SegmentJoiner does the joining alone, for a writer elsewhere.
//
//   SegmentMerger merger({.frame_rate = 30, .finish = true}, out);
//   for (const auto& segment : segments) {
//     merger.BeginSegment();
//     for (const auto& chunk : segment) if (!merger.Push(chunk)) return;  // see below
//     if (!merger.EndSegment()) return;
//   }
//   (void)merger.Finish();
#ifndef ENCODER_OUTPUT_WEBM_WRITER_SEGMENT_MERGER_H_
#define ENCODER_OUTPUT_WEBM_WRITER_SEGMENT_MERGER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/output/webm_writer/ebml_reader.h"
#include "encoder/output/webm_writer/webm_writer.h"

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

class SegmentMerger {
 public:
  SegmentMerger(WebMWriterOptions options, WebMOutput& output);

  // One task only. Starts the next segment; the one before must have ended.
  void BeginSegment() { joiner_.BeginSegment(); }
  // One task only. The next bytes of the current segment's recording. Errors: the output's, or
  // the joiner's (SegmentJoiner::Push); after one nothing more may be pushed, and Finish still
  // ends the file with what went out before.
  base::Status Push(std::string_view bytes);
  // One task only. Ends the current segment. Errors: as SegmentJoiner::EndSegment's.
  base::Status EndSegment();
  // One task only, once: ends the merged file (see WebMWriter::Finish).
  base::Status Finish() { return writer_.Finish(); }

  uint64_t segments() const { return joiner_.segments(); }
  // The writer's view of the merged stream (WebMWriter::stream_error).
  const std::optional<base::Error>& stream_error() const { return writer_.stream_error(); }

 private:
  base::Status forward(base::Status joined);

  WebMWriter writer_;
  SegmentJoiner joiner_;
  std::string out_;
};

// What of a Tracks element (whole, header and payload) must agree between segments, as bytes:
// each TrackEntry's children but TrackUID, in order. Errors: a malformed element.
base::Result<std::string> comparableTracks(std::string_view tracks_element);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_WRITER_SEGMENT_MERGER_H_
